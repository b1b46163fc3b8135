// The about box, from the menu "Fájl".
#include "monitor/fo.h"

#include "about/nevjegy.h"

void Fo::nev_Click()
{
    Nevjegy box(this);
    box.exec();
}
