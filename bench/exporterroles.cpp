#include "exporterroles.h"

#include "benchcommon.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Bench {

namespace {

// The first address of --first, when it and the count stay inside 127.0.0.0/8.
std::optional<quint32> loopbackRange(const Args &args, int count)
{
    // inet_pton returns 1 only for a valid dotted IPv4 address; the default start is 127.1.0.1.
    in_addr first{};
    if (inet_pton(AF_INET, qPrintable(args.value("first", "127.1.0.1")), &first) != 1)
        return std::nullopt;
    const quint32 host = ntohl(first.s_addr);
    if (host >> 24 != 127 || (host + quint32(count) - 1) >> 24 != 127) {
        std::fprintf(stderr, "zomar-bench: the controllers must be on 127.0.0.0/8\n");
        return std::nullopt;
    }
    // Host byte order, so callers can add a target's index to it.
    return host;
}

std::string dotted(quint32 host)
{
    char text[INET_ADDRSTRLEN];
    // dotted takes host order, so it converts back to network order before formatting.
    const in_addr address{htonl(host)};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

sockaddr_in endpoint(quint32 host, int port)
{
    // Zero-initialised so sin_zero and any other padding are clear.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

// One kept-alive HTTP/1.1 connection carrying one request at a time.
struct Connection {
    int fd = -1;
    // Bytes received and not yet consumed by complete.
    std::string in;
    // Set while a request is out and its response is incomplete; runProbeLoad sends only on idle
    // connections and polls only busy ones.
    bool busy = false;

    bool open(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = endpoint(0x7F000001, port);
        return ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
    }

    // The body once the whole response is in (Content-Length or chunked); -1 before, -2 on a status other than 200.
    int complete(std::string *body)
    {
        // Nothing is parsed until the blank line ending the headers has arrived.
        const std::size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos)
            return -1;
        std::string head = in.substr(0, end);
        // Lowercased so the header lookup ignores case.
        for (char &c : head)
            c = char(std::tolower(c));
        // The status is the number after the first space: "http/1.1 200 ok" gives 200.
        const int status = std::atoi(head.c_str() + head.find(' ') + 1);
        const std::size_t length = head.find("content-length:");
        std::size_t consumed = 0;
        if (length != std::string::npos) {
            // 15 skips "content-length:" and strtoul skips the spaces after it; "content-length:
            // 42" waits until 42 body bytes follow the blank line.
            const std::size_t size = std::strtoul(head.c_str() + length + 15, nullptr, 10);
            if (in.size() < end + 4 + size)
                return -1;
            *body = in.substr(end + 4, size);
            consumed = end + 4 + size;
        } else {
            // Chunked body: a hex size line, that many bytes, CRLF, repeated until a zero-size
            // chunk; "5\r\nhello\r\n0\r\n\r\n" yields "hello".
            std::size_t at = end + 4;
            body->clear();
            for (;;) {
                const std::size_t line = in.find("\r\n", at);
                if (line == std::string::npos)
                    return -1;
                const std::size_t size = std::strtoul(in.c_str() + at, nullptr, 16);
                // Waits until the chunk's data and its closing CRLF are both in.
                if (in.size() < line + 2 + size + 2)
                    return -1;
                body->append(in, line + 2, size);
                at = line + 2 + size + 2;
                if (size == 0)
                    break;
            }
            consumed = at;
        }
        // Only this response is removed, so bytes received after it stay for the next call.
        in.erase(0, consumed);
        // A non-200 answer still counts as finished, so the caller frees the connection either
        // way.
        return status == 200 ? 0 : -2;
    }
};

// Taken by value so sorting leaves the caller's vector alone; for an even count it returns the
// upper middle, {1,2,3,4} giving 3.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int runProbeLoad(const Args &args)
{
    const int count = int(args.number("count", 1000));
    const auto first = loopbackRange(args, count);
    if (!first)
        return 2;
    const int port = int(args.number("http-port"));
    const int rounds = int(args.number("rounds", 1));
    const std::string timeout = qPrintable(args.value("scrape-timeout", "1"));
    // Every connection is opened before any round starts, so connecting is outside the timed
    // rounds.
    std::vector<Connection> connections(std::size_t(args.number("concurrency", 64)));
    for (Connection &c : connections) {
        if (!c.open(port)) {
            std::fprintf(stderr, "zomar-bench: cannot connect to the exporter on port %d\n", port);
            return 1;
        }
    }

    long ok = 0;
    long up = 0;
    long failed = 0;
    std::vector<double> roundMs;
    std::vector<pollfd> polls(connections.size());
    for (int r = 0; r < rounds; ++r) {
        const std::int64_t start = nowNs();
        int sent = 0;
        int done = 0;
        // A round ends only when all count responses, good or not, have been read.
        while (done < count) {
            for (Connection &c : connections) {
                // Each idle connection gets the next target until count requests have gone out
                // this round.
                if (c.busy || sent == count)
                    continue;
                const std::string request = "GET /probe?target=" + dotted(*first + quint32(sent++))
                    + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Prometheus-Scrape-Timeout-Seconds: " + timeout + "\r\n\r\n";
                // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE; a short send
                // is treated as a closed connection.
                c.busy = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
                if (!c.busy) {
                    std::fprintf(stderr, "zomar-bench: the exporter closed a connection\n");
                    return 1;
                }
            }
            for (std::size_t i = 0; i < connections.size(); ++i)
                polls[i] = {connections[i].fd, short(connections[i].busy ? POLLIN : 0), 0};
            if (::poll(polls.data(), polls.size(), 30000) <= 0) {
                std::fprintf(stderr, "zomar-bench: the exporter did not answer for 30 s\n");
                return 1;
            }
            for (std::size_t i = 0; i < connections.size(); ++i) {
                Connection &c = connections[i];
                // POLLHUP and POLLERR are read too, so recv reports the closure.
                if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buffer[65536];
                // One recv per wakeup; a partial response waits in c.in for the next pass.
                const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    std::fprintf(stderr, "zomar-bench: the exporter closed a connection\n");
                    return 1;
                }
                c.in.append(buffer, std::size_t(got));
                std::string body;
                const int state = c.complete(&body);
                if (state == -1)
                    continue;
                c.busy = false;
                ++done;
                if (state == 0) {
                    ++ok;
                    // A body counts as up when a line starts with "zomar_up 1", whether it is the
                    // first line or any later one.
                    up += body.find("\nzomar_up 1") != std::string::npos || body.rfind("zomar_up 1", 0) == 0;
                } else {
                    ++failed;
                }
            }
        }
        // Wall time of the whole round, from the first request to the last response.
        roundMs.push_back(double(nowNs() - start) / 1e6);
    }
    for (Connection &c : connections)
        ::close(c.fd);
    Result()
        .add("probes", double(ok + failed))
        .add("ok", double(ok))
        .add("up", double(up))
        .add("round_ms", median(roundMs))
        .add("round_ms_max", *std::max_element(roundMs.begin(), roundMs.end()))
        .print();
    // Any non-200 answer in any round makes the exit status 1.
    return failed == 0 ? 0 : 1;
}

int runPlainPoller(const Args &args)
{
    const int count = int(args.number("count", 1000));
    const auto first = loopbackRange(args, count);
    if (!first)
        return 2;
    const int port = int(args.number("port"));
    const int rounds = int(args.number("rounds", 1));
    const int inflight = int(args.number("inflight", 64));
    // Each query waits 100 ms by default before it is resent.
    const std::int64_t timeoutNs = std::int64_t(args.number("timeout-ms", 100) * 1e6);
    // With --period-ms each round starts that long after the one before, as a client polling on a clock does.
    const std::int64_t periodNs = std::int64_t(args.number("period-ms", 0) * 1e6);
    // Nonblocking so the drain loop below ends when recvfrom finds no more datagrams.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in local = endpoint(0x7F000001, 0);
    ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);

    // Per controller: identification, output states, then both analog queries carrying the states just read.
    struct Poll {
        // Index into Letters: the V, B, E and A queries in that order; 4 means the reading is
        // done.
        int step = 0;
        // Resends of the current step, reset by every accepted reply.
        int tries = 0;
        std::int64_t deadline = 0;
        std::int64_t startNs = 0;
        // Byte 1 of the B reply, echoed in byte 4 of the E and A queries.
        char mask = 0;
    };
    static const char Letters[] = "VBEA";
    long readings = 0;
    std::vector<double> roundMs;
    std::vector<std::int64_t> readingNs; // first query out to last reply in, each reading
    const double cpu0 = cpuSeconds();
    const std::int64_t first0 = nowNs();
    for (int r = 0; r < rounds; ++r) {
        if (periodNs > 0) {
            // Rounds are due at fixed offsets from first0, so one late round does not push back
            // the rest: with 1000 ms, round 3 is due 3 s after the start.
            const std::int64_t due = first0 + r * periodNs;
            if (due > nowNs())
                ::usleep(useconds_t((due - nowNs()) / 1000));
        }
        const std::int64_t start = nowNs();
        // Every round starts all controllers afresh at step 0.
        std::vector<Poll> polls(static_cast<std::size_t>(count));
        // Indices with a query outstanding, never more than inflight.
        std::vector<int> active;
        int next = 0;
        const auto send = [&](int index) {
            Poll &p = polls[std::size_t(index)];
            // At step 2 with mask 0x05 this sends "ZOME" then 0x05 and "xxx".
            char query[8] = {'Z', 'O', 'M', Letters[p.step], 'x', 'x', 'x', 'x'};
            if (p.step >= 2)
                query[4] = p.mask;
            const sockaddr_in to = endpoint(*first + quint32(index), port);
            ::sendto(fd, query, 8, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
            // Every send, resends included, restarts the deadline.
            p.deadline = nowNs() + timeoutNs;
        };
        while (next < count || !active.empty()) {
            while (next < count && int(active.size()) < inflight) {
                active.push_back(next);
                polls[std::size_t(next)].startNs = nowNs();
                send(next++);
            }
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, int(timeoutNs / 1000000) + 1);
            char reply[64];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t got = 0;
            while ((got = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), &size)) >= 0) {
                const qint64 index = qint64(ntohl(from.sin_addr.s_addr)) - *first;
                // recvfrom overwrites size, so it is reset for the next call.
                size = sizeof from;
                const auto at = std::find(active.begin(), active.end(), int(index));
                // Replies of another length, or from a controller not waiting, such as a late
                // duplicate, are ignored.
                if (got != 8 || at == active.end())
                    continue;
                Poll &p = polls[std::size_t(index)];
                // Step is still 1 here, so this is the B reply whose byte 1 carries the output
                // states.
                if (p.step == 1)
                    p.mask = reply[1];
                p.tries = 0;
                if (++p.step < 4) {
                    send(int(index));
                } else {
                    ++readings;
                    // From the first query to the last reply, resends included.
                    readingNs.push_back(nowNs() - p.startNs);
                    active.erase(at);
                }
            }
            const std::int64_t now = nowNs();
            // An expired query is resent on its first and second expiry and the controller is
            // dropped, without a reading, on the third.
            for (auto it = active.begin(); it != active.end();) {
                Poll &p = polls[std::size_t(*it)];
                if (p.deadline > now) {
                    ++it;
                } else if (++p.tries <= 2) {
                    send(*it++);
                } else {
                    it = active.erase(it);
                }
            }
        }
        roundMs.push_back(double(nowNs() - start) / 1e6);
    }
    const double cpu = cpuSeconds() - cpu0;
    // Paced rounds take their whole periods, the last one's too: the same span as a daemon reading at that pace.
    const double wallS = double(std::max(nowNs() - first0, std::int64_t(rounds) * periodNs)) / 1e9;
    ::close(fd);
    Result()
        .add("readings", double(readings))
        .add("cpu_s", cpu)
        .add("wall_s", wallS)
        .add("round_ms", median(roundMs))
        .add("cpu_us_per_reading", readings ? cpu * 1e6 / double(readings) : 0)
        .add("reading_p99_us", quantile(readingNs, 0.99) / 1e3)
        .print();
    // Exit 1 when no controller completed a reading.
    return readings > 0 ? 0 : 1;
}

} // namespace Bench
