/*
 * Answers the paths of the Prometheus front-end. handle routes by method and path, and probe
 * checks the query and asks the core for a reading whose result becomes the probe page. The other
 * paths give the exporter's own metrics, a JSON list of targets, or an HTML landing page. Probe
 * pages are built from text pieces rendered ahead of time, headLines for the fixed head and
 * rendered for each target's channels, so a probe only appends values. recordProbe keeps each
 * address's last result and the duration histogram that ownMetrics and landingPage report.
 */
#include "service.h"

#include "platform/addresses.h"
#include "protocol/numbers.h"
#include "textformat.h"
#include "budget.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

// A target's channel lines up to their values: the raw readings (pieces 0 to 7), the scaled
// values (8 to 15) and the outputs (16 to 23), each family with its HELP and TYPE lines.
struct Gateway::RenderedChannels {
    Prometheus::Pieces lines;
    // LeadingNumber of each channel's multiplier, for the scaled values.
    std::array<double, 8> multipliers{};
};

namespace Prometheus {

using Gateway::RenderedChannels;

namespace {

// The order in which the zomar_probe_failed lines are cut in headLines and filled in probeMetrics.
// Both loops walk this array, so the lines and values match; None has no line.
constexpr Failure FailureReasons[] = {Failure::Timeout, Failure::MalformedReply, Failure::WrongType, Failure::OutOfStep};

// Failure::None gives an empty name.
QStringView failureName(Failure failure)
{
    switch (failure) {
    case Failure::Timeout: return u"timeout";
    case Failure::MalformedReply: return u"malformed_reply";
    case Failure::WrongType: return u"wrong_type";
    case Failure::OutOfStep: return u"out_of_step";
    case Failure::None: break;
    }
    return {};
}

// Like every plain answer here, the message ends in a newline.
HttpResponse text(int status, const QString &message)
{
    return HttpResponse{status, "text/plain; charset=utf-8", message.toUtf8() + '\n'};
}

} // namespace

// A target's channel lines and multipliers, rendered by its first probe and shared by copies of it.
static const std::shared_ptr<const RenderedChannels> &rendered(const Target &target)
{
    // Label values are taken as QStringView, so each digit views a static array that outlives the
    // labels: digit(3) views the '3'.
    static constexpr char16_t Digits[] = u"01234567";
    const auto digit = [](int i) { return QStringView(Digits + i, 1); };
    // Rendered only when target.rendered is empty; later calls return the stored pointer.
    if (!target.rendered) {
        auto rendered = std::make_shared<RenderedChannels>();
        std::array<std::string, 8> inputs;
        std::array<std::string, 8> outputs;
        for (int i = 0; i < 8; ++i) {
            const ChannelConfig &channel = target.channels[size_t(i)];
            // Inputs are labelled by input, name and unit, and outputs by output and name.
            inputs[size_t(i)] = MetricsText::renderLabels(
                {{"input", digit(i)}, {"name", channel.inputName}, {"unit", channel.unit}});
            outputs[size_t(i)] = MetricsText::renderLabels({{"output", digit(i)}, {"name", channel.outputName}});
            rendered->multipliers[size_t(i)] = LeadingNumber(channel.multiplier);
        }
        MetricsText text;
        // Each sampleStart followed by cut makes one piece, in order. That is why the three calls
        // below give pieces 0 to 7, 8 to 15 and 16 to 23.
        const auto lines = [&](const char *name, const std::array<std::string, 8> &labels) {
            for (const std::string &set : labels) {
                text.sampleStart(name, set);
                rendered->lines.cut(text);
            }
        };
        text.family("zomar_analog_input_raw", "gauge", "Converter steps of each analog input, 0 to 1023.");
        lines("zomar_analog_input_raw", inputs);
        text.family("zomar_analog_input_value", "gauge", "Each analog input scaled by the multiplier in the book.");
        lines("zomar_analog_input_value", inputs);
        text.family("zomar_digital_output", "gauge", "State of each digital output (1 on, 0 off).");
        lines("zomar_digital_output", outputs);
        rendered->lines.keep(text);
        target.rendered = std::move(rendered);
    }
    return target.rendered;
}

// The lines every probe page starts with, up to their values: up, duration, budget and one per failure.
static const Pieces &headLines()
{
    // Built once, on the first call, as a function-local static, and shared by every probe page.
    static const Pieces head = [] {
        Pieces pieces;
        MetricsText text;
        text.family("zomar_up", "gauge", "Whether the controller answered every query of this probe (1) or not (0).");
        text.sampleStart("zomar_up", {});
        pieces.cut(text);
        text.family("zomar_probe_duration_seconds", "gauge", "How long this probe took.");
        text.sampleStart("zomar_probe_duration_seconds", {});
        pieces.cut(text);
        text.family("zomar_probe_timeout_seconds", "gauge", "The time budget of this probe.");
        text.sampleStart("zomar_probe_timeout_seconds", {});
        pieces.cut(text);
        // One HELP and TYPE for the family, then one piece for each reason.
        text.family("zomar_probe_failed", "gauge", "Why the probe failed: 1 for the reason that applies.");
        for (const Failure reason : FailureReasons) {
            text.sampleStart("zomar_probe_failed", MetricsText::renderLabels({{"reason", failureName(reason)}}));
            pieces.cut(text);
        }
        pieces.keep(text);
        return pieces;
    }();
    return head;
}

QByteArray probeMetrics(const RenderedChannels &channels, Depth depth, const Reading &result, double budgetSeconds)
{
    const Pieces &head = headLines();
    MetricsText out;
    size_t k = 0;
    // The first three head pieces take up, duration and budget. The next four take 0 or 1 each, so
    // only the matching reason gets 1, and a success, with failure None, gives all four 0.
    for (const double value : {result.up() ? 1.0 : 0.0, result.durationSeconds, budgetSeconds}) {
        out.append(head[k++]);
        out.value(value);
    }
    for (const Failure reason : FailureReasons) {
        out.append(head[k++]);
        out.value(result.failure == reason ? 1 : 0);
    }
    // The info line appears only when the reading carries a firmware.
    if (result.firmware) {
        out.family("zomar_controller_info", "gauge", "The controller's type code and firmware, as it reports them.");
        out.sample("zomar_controller_info", {{"type", result.type}, {"firmware", *result.firmware}}, 1);
    }
    // Raw and scaled lines only at Depth::Full with raw readings: a raw 512 with multiplier 0.5 is
    // written as 256.
    if (result.raw && depth == Depth::Full) {
        for (size_t i = 0; i < 8; ++i) {
            out.append(channels.lines[i]);
            out.value((*result.raw)[i]);
        }
        for (size_t i = 0; i < 8; ++i) {
            out.append(channels.lines[8 + i]);
            out.value((*result.raw)[i] * channels.multipliers[i]);
        }
    }
    if (result.outputs) {
        for (size_t i = 0; i < 8; ++i) {
            out.append(channels.lines[16 + i]);
            // Bit i is output i: 0b101 gives 1, 0, 1 for outputs 0 to 2 and 0 for the rest.
            out.value((*result.outputs >> i) & 1);
        }
    }
    return out.bytes();
}

// Renders the target's channel pieces on first use, then builds the page from them.
QByteArray probeMetrics(const Target &target, Depth depth, const Reading &result, double budgetSeconds)
{
    return probeMetrics(*rendered(target), depth, result, budgetSeconds);
}

// probeLimitMs is passed to probeBudgetMs as its limit, with 0 meaning none.
Service::Service(Gateway::Core &core, int probeLimitMs, QObject *parent)
    : QObject(parent), m_core(core), m_probeLimitMs(probeLimitMs)
{
}

Service::~Service() = default;

// /-/reload takes only POST; any other method there gets 405. Every other path takes only GET or
// HEAD, so POST to an unknown path gets 405, not 404.
void Service::handle(const HttpRequest &request, const HttpServer::Reply &reply)
{
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (request.path == QLatin1String("/-/reload")) {
        if (request.method != "POST")
            return reply(text(405, QStringLiteral("use POST")));
        // The answer waits for the core's callback: it reports the new target count, or an error.
        return m_core.reload(this, [this, reply](bool ok, const QString &error) {
            reply(ok ? text(200, QStringLiteral("reloaded: %1 targets").arg(m_core.targets().targets.size()))
                     : text(500, QStringLiteral("reload failed, the previous targets stay: ") + error));
        });
    }
    if (!get)
        return reply(text(405, QStringLiteral("use GET")));
    if (request.path == QLatin1String("/probe"))
        return probe(request, reply);
    if (request.path == QLatin1String("/metrics"))
        return reply(HttpResponse{200, TextContentType, ownMetrics()});
    if (request.path == QLatin1String("/targets"))
        return reply(HttpResponse{200, "application/json", targetsJson()});
    if (request.path == QLatin1String("/-/healthy"))
        return reply(text(200, QStringLiteral("OK")));
    if (request.path == QLatin1String("/"))
        return reply(HttpResponse{200, "text/html; charset=utf-8", landingPage()});
    reply(text(404, QStringLiteral("not found")));
}

// Checks come in order: target present, an address of four decimal numbers, a known module, a
// listed target, a usable timeout header. Each failure is a 400, except an unlisted target, which
// gets 403.
void Service::probe(const HttpRequest &request, const HttpServer::Reply &reply)
{
    if (!request.hasTarget || request.target.isEmpty())
        return reply(text(400, QStringLiteral("target parameter is missing")));
    if (!isFourDecimalAddress(request.target))
        return reply(text(400, QStringLiteral("target is no address of four decimal numbers 0 to 255")));
    Depth depth = Depth::Full;
    // An empty module or "default" means Full; "identity" means Identity.
    if (request.module == QLatin1String("identity"))
        depth = Depth::Identity;
    else if (!request.module.isEmpty() && request.module != QLatin1String("default"))
        return reply(text(400, QStringLiteral("unknown module '%1' (default, identity)").arg(request.module)));
    const Target *found = m_core.targets().find(request.target);
    if (!found)
        return reply(text(403, QStringLiteral("%1 is not among the targets").arg(request.target)));
    bool capped = false;
    const auto budgetMs = probeBudgetMs(request.scrapeTimeout, m_probeLimitMs, &capped);
    if (!budgetMs)
        return reply(text(400, QStringLiteral("X-Prometheus-Scrape-Timeout-Seconds is no positive number")));
    // The bool adds 0 or 1.
    m_budgetsCapped += capped;
    // The reading may end after a reload has replaced the targets: keep what the page needs.
    // Its answer is dropped when the client has gone.
    m_core.read(Gateway::ReadRequest{found->address, depth, *budgetMs, 0, QStringLiteral("prometheus")},
                request.context ? request.context : this,
                [this, address = found->address, channels = rendered(*found), depth, budgetSeconds = *budgetMs / 1000.0,
                 reply](const Reading &result) {
                    recordProbe(address, result);
                    reply(HttpResponse{200, TextContentType, probeMetrics(*channels, depth, result, budgetSeconds)});
                });
}

void Service::recordProbe(const QString &address, const Reading &result)
{
    // Replaces any earlier entry for the address; the page shows only the latest.
    m_last.insert(address, LastProbe{QDateTime::currentMSecsSinceEpoch(), result.up(), result.failure});
    ++m_probes;
    m_probeSeconds += result.durationSeconds;
    // The buckets count cumulatively: a 0.3 s probe counts in every bucket whose bound is at least
    // 0.3, as a histogram's le buckets require.
    for (size_t i = 0; i < Buckets.size(); ++i)
        if (result.durationSeconds <= Buckets[i])
            ++m_bucketCounts[i];
}

QByteArray Service::ownMetrics() const
{
    const Exchange::Counters none;
    const Exchange::Hub *hub = m_core.hub();
    // Without a hub, the exchange counters read as the zeros of a default Counters.
    const Exchange::Counters &counters = hub ? hub->counters() : none;
    MetricsText out;
    out.family("zomar_exporter_queries_sent_total", "counter", "Queries sent to controllers, retries included.");
    out.sample("zomar_exporter_queries_sent_total", double(counters.sent));
    out.family("zomar_exporter_retries_total", "counter", "Queries sent again after a timeout.");
    out.sample("zomar_exporter_retries_total", double(counters.retries));
    out.family("zomar_exporter_timeouts_total", "counter", "Queries that got no answer after every attempt.");
    out.sample("zomar_exporter_timeouts_total", double(counters.timeouts));
    out.family("zomar_exporter_datagrams_ignored_total", "counter",
               "Datagrams that were no answer: from a stranger, late, or of the wrong size.");
    out.sample("zomar_exporter_datagrams_ignored_total", {{"reason", u"stray"}}, double(counters.stray));
    out.sample("zomar_exporter_datagrams_ignored_total", {{"reason", u"late"}}, double(counters.late));
    out.family("zomar_exporter_replies_unexpected_total", "counter",
               "Late datagrams that came after every wait for them had ended; the readings they met were repeated.");
    out.sample("zomar_exporter_replies_unexpected_total", double(counters.unexpected));
    out.sample("zomar_exporter_datagrams_ignored_total", {{"reason", u"short"}}, double(counters.tooShort));
    out.sample("zomar_exporter_datagrams_ignored_total", {{"reason", u"long"}}, double(counters.tooLong));
    out.family("zomar_exporter_queries_in_flight", "gauge", "Queries sent and not yet answered or given up.");
    out.sample("zomar_exporter_queries_in_flight", hub ? hub->inFlight() : 0);
    out.family("zomar_exporter_probe_duration_seconds", "histogram", "How long probes took.");
    for (size_t i = 0; i < Buckets.size(); ++i)
        out.sample("zomar_exporter_probe_duration_seconds_bucket", {{"le", sampleValue(Buckets[i])}},
                   double(m_bucketCounts[i]));
    // The +Inf bucket holds every probe, so it equals the count.
    out.sample("zomar_exporter_probe_duration_seconds_bucket", {{"le", u"+Inf"}}, double(m_probes));
    out.sample("zomar_exporter_probe_duration_seconds_sum", m_probeSeconds);
    out.sample("zomar_exporter_probe_duration_seconds_count", double(m_probes));
    out.family("zomar_exporter_probe_budget_capped_total", "counter",
               "Probes whose scrape timeout asked for more than the ceiling of a probe's budget.");
    out.sample("zomar_exporter_probe_budget_capped_total", double(m_budgetsCapped));
    // The HTTP families appear only while m_http is set.
    if (m_http) {
        out.family("zomar_exporter_http_connections", "gauge", "HTTP connections open.");
        out.sample("zomar_exporter_http_connections", double(m_http->connections));
        out.family("zomar_exporter_http_requests_abandoned_total", "counter",
                   "Requests whose client closed the connection before the answer.");
        out.sample("zomar_exporter_http_requests_abandoned_total", double(m_http->abandoned));
        out.family("zomar_exporter_password_checks_waiting", "gauge", "Password checks queued or running.");
        out.sample("zomar_exporter_password_checks_waiting", double(m_http->checksWaiting));
        out.family("zomar_exporter_password_checks_total", "counter",
                   "Basic-auth checks by result: good, wrong, remembered (a recent good one), busy (turned away).");
        out.sample("zomar_exporter_password_checks_total", {{"result", u"good"}}, double(m_http->checksGood));
        out.sample("zomar_exporter_password_checks_total", {{"result", u"wrong"}}, double(m_http->checksWrong));
        out.sample("zomar_exporter_password_checks_total", {{"result", u"remembered"}}, double(m_http->checksRemembered));
        out.sample("zomar_exporter_password_checks_total", {{"result", u"busy"}}, double(m_http->checksBusy));
    }
    out.family("zomar_exporter_build_info", "gauge", "The exporter's version.");
    out.sample("zomar_exporter_build_info", {{"version", QStringLiteral(ZOMAR_VERSION_TEXT)}}, 1);
    out.family("zomar_exporter_config_last_reload_successful", "gauge", "Whether the last reading of the targets worked.");
    out.sample("zomar_exporter_config_last_reload_successful", m_core.lastReloadOk() ? 1 : 0);
    out.family("zomar_exporter_config_last_reload_success_timestamp_seconds", "gauge",
               "When the targets were last read successfully.");
    out.sample("zomar_exporter_config_last_reload_success_timestamp_seconds",
               m_core.lastReloadSuccess().isValid() ? double(m_core.lastReloadSuccess().toMSecsSinceEpoch()) / 1000 : 0);
    out.family("zomar_exporter_targets", "gauge", "Controllers that may be probed.");
    out.sample("zomar_exporter_targets", double(m_core.targets().targets.size()));
    // The core's counters and every other front-end's.
    for (const Gateway::MetricFamily &family : m_core.metrics()) {
        out.family(family.name, family.type, family.help);
        for (const Gateway::MetricSample &sample : family.samples) {
            std::string labels;
            for (const auto &[name, value] : sample.labels) {
                labels += labels.empty() ? '{' : ',';
                labels.append(name);
                labels += "=\"";
                labels += escapeLabelValue(value).toStdString();
                labels += '"';
            }
            if (!labels.empty())
                labels += '}';
            out.sample((std::string(family.name) + sample.suffix).c_str(), labels, sample.value);
        }
    }
    return out.bytes();
}

// One group per target, with its address as the only target, labelled controller with its name
// plus the target's own labels. A label named controller replaces the name, since insert
// overwrites.
QByteArray Service::targetsJson() const
{
    QJsonArray groups;
    for (const Target &target : m_core.targets().targets) {
        QJsonObject labels{{"controller", target.name}};
        for (const auto &[name, value] : target.labels)
            labels.insert(name, value);
        groups.append(QJsonObject{{"targets", QJsonArray{target.address}}, {"labels", labels}});
    }
    return QJsonDocument(groups).toJson(QJsonDocument::Compact);
}

QByteArray Service::landingPage() const
{
    QString rows;
    for (const Target &target : m_core.targets().targets) {
        // A zero time reads as not probed yet.
        const LastProbe last = m_last.value(target.address);
        const QString result = last.msecsSinceEpoch
            ? (last.up ? QStringLiteral("up") : QStringLiteral("down: ") + failureName(last.failure).toString())
                  + QStringLiteral(" at ") + QDateTime::fromMSecsSinceEpoch(last.msecsSinceEpoch).toString(Qt::ISODate)
            : QStringLiteral("not probed yet");
        // %1 fills both the link and its text; every value is HTML-escaped.
        rows += QStringLiteral("<tr><td><a href=\"/probe?target=%1\">%1</a></td><td>%2</td><td>%3</td></tr>\n")
                    .arg(target.address.toHtmlEscaped(), target.name.toHtmlEscaped(), result.toHtmlEscaped());
    }
    // The program's own name: zomar-exporter, or zomar-gateway with its other front-ends.
    return QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%3</title></head>"
                          "<body><h1>%3 %1</h1>\n<p><a href=\"/metrics\">Metrics</a> · "
                          "<a href=\"/targets\">Targets</a></p>\n<table>\n<tr><th>Address</th><th>Controller</th>"
                          "<th>Last probe</th></tr>\n%2</table></body></html>\n")
        .arg(QStringLiteral(ZOMAR_VERSION_TEXT), rows, QCoreApplication::applicationName().toHtmlEscaped())
        .toUtf8();
}

} // namespace Prometheus
