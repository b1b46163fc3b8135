// The about box, from the menu "Fájl".
#include "monitor/fo.h"

void Fo::nev_Click() {}
