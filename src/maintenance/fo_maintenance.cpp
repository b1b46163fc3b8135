// The commands of the menu "Speciális".
#include "monitor/fo.h"

void Fo::IPmegad_Click()
{
    SwitchToManualRefresh();
}

void Fo::Res_Click()
{
    SwitchToManualRefresh();
}

void Fo::Tip_Click() {}

void Fo::EnterOfflineState() {}
