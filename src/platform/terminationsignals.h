#pragma once

#include <functional>

class QObject;

// SIGTERM and SIGINT delivered through the event loop instead of ending the
// process where it stands. Catch first; a signal that comes before a handler
// is attached waits until the event loop runs.
namespace TerminationSignals {
// Installs the signal handlers; false when they could not be set up.
bool catchThem();
// Runs handler on the event loop for every caught signal, while context lives.
void onSignal(QObject *context, std::function<void()> handler);
} // namespace TerminationSignals
