#pragma once

#include "cliargs.h"
#include "cliformat.h"
#include "blockingclient.h"
#include "hub.h"
#include "relaytransport.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace Cli {

// One run of zomar-cli: finds the controller, binds the local port (or connects
// to the gateway's relay), runs the command and returns the exit status. Results go to standard output, one-line
// errors and the -v trace to standard error.
class Session
{
public:
    explicit Session(Invocation invocation);
    ~Session();

    int run();
    // Ctrl+C or SIGTERM during a watch: ends the present wait; the watch then prints its summary.
    void interrupt();

private:
    int resolveTarget();
    int openLink();
    int openRelay(const QString &path);
    bool confirmed(const QString &question);

    int identify();
    int read();
    int watch();
    int outputs();
    int restart();
    int setAddress();

    // One exchange; on failure the error is printed and its status returned.
    int ask(const QByteArray &command, QByteArray &reply, const QString &what);
    // The outputs as the controller reports them, then a reading pair that sends them unchanged.
    int readingPair(std::uint8_t &outputs, Readings &readings);
    // The same as one reading of the gateway's, so that nothing falls between its queries.
    int relayReading(std::uint8_t &outputs, Readings &readings);
    // A reading pair that sets the outputs to mask.
    int pairWithMask(std::uint8_t mask, Readings &readings);
    int sendOnly(const QByteArray &command, const QString &what);
    int refused(const Exchange::Result &result, const QString &what);

    static void print(const QString &text);
    static int fail(int status, const QString &message);
    QString peer() const;

    Invocation m_run;
    QString m_host;
    QString m_label; // "127.0.0.2" or "127.0.0.2 (Kazán)"
    Channels m_channels = plainChannels();
    std::unique_ptr<Exchange::Hub> m_hub;
    std::unique_ptr<Exchange::RelayTransport> m_relay;
    std::unique_ptr<Exchange::BlockingClient> m_link;
    bool m_interrupted = false;
    int m_rereads = 0; // see Summary
};

} // namespace Cli
