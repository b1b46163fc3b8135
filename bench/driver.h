#pragma once

#include "benchcommon.h"

#include <QList>
#include <QProcess>
#include <QTemporaryDir>
#include <optional>

namespace Bench {

// Writes the benchmark's book of 255 loopback controllers into configDir.
bool writeBook(const QString &configDir);

// One figure of the client beside its baseline, measured in the same run.
struct Row {
    enum class Check { None, RatioAtLeast, RatioAtMost, ClientAtMost, ExcessAtMost };
    QString metric; // machine name, e.g. poll.pairs_per_s
    QString label;  // what the table says
    QString unit;
    double client = 0;
    double baseline = 0;
    QString baselineName;
    Check check = Check::None;
    double limit = 0;

    double ratio() const { return baseline != 0 ? client / baseline : 0; }
    std::optional<bool> pass() const;
    QString target() const;
};

// Runs every party as a child process (the simulator, the client roles of
// this program, the minimal Qt program) and prints the table.
class Driver
{
public:
    explicit Driver(const Args &args, QString self);
    ~Driver();
    int run();

private:
    using Values = QMap<QString, QString>;
    bool startSimulator();
    // Offscreen, with the run's own configuration and runtime directories, errors passed through.
    void prepare(QProcess &child) const;
    Values runChild(const QString &program, const QStringList &arguments, double timeoutSeconds,
                    std::int64_t *startedAt = nullptr);
    Values role(const QString &name, const QStringList &arguments, double timeoutSeconds);
    Values qtmin(const QStringList &arguments, double timeoutSeconds);
    QStringList clientArgs() const;
    QStringList simArgs() const;

    void measureSave();
    void measureStartup();
    void measurePoll();
    void measureCpu();
    void measureMemory();
    void measureFlood();
    void measureExporter();
    void measureMqtt();
    bool startThousand(QProcess &sim, const QStringList &simOptions, quint16 *simPort);
    quint16 startExporterRig(QProcess &sim, QProcess &exporter, const QStringList &simOptions, quint16 *simPort);
    void measureModbus();
    void add(Row row);
    void print() const;

    Args m_args;
    QString m_self;
    QString m_qtmin;
    QString m_sim;
    QString m_exporter;
    QString m_gateway;
    bool m_quick = false;
    int m_rounds = 3;
    QTemporaryDir m_dir;
    QProcess m_simulator;
    quint16 m_simPort = 0;
    QString m_bookDir;
    QList<Row> m_rows;
    QStringList m_failures;
    QString m_loadBefore;
};

} // namespace Bench
