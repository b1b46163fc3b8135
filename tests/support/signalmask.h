#pragma once

#include <QtGlobal>

// True once the process catches the signal (its SigCgt mask in /proc).
bool catches(qint64 pid, int signal);
