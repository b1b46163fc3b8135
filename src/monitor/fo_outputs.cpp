// The output query button.
#include "monitor/fo.h"

#include "protocol/commands.h"

void Fo::Lekerd_Click()
{
    m_state.bitReplyPending = true;
    if (!sendCommand(Protocol::OutputStateQuery()))
        ShowLinkDown();
}
