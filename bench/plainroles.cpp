/*
 * Loopback UDP baselines: runPlainClient times pairs of 8-byte exchanges, an E query then an A
 * query, against a simulator and counts a pair only when every reply byte decodes to SimReading.
 * It can pace the pairs like a periodic timer. runKernelPingPong times the same pair of exchanges
 * against an echo thread on a second socket in this process. runFlood sends a repeating cycle of
 * junk datagrams of mixed sizes at a port from a set moment. All of them share the socket and
 * timing helpers below and print through Result.
 */
#include "plainroles.h"

#include "benchcommon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Bench {

namespace {

sockaddr_in loopback(const char *host, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    // The host must be dotted IPv4 text.
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

// A blocking UDP socket on 127.0.0.1 whose receive gives up after timeoutMs.
int openSocket(int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = loopback("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    // 100 ms becomes {0 s, 100000 µs}; 1500 ms becomes {1 s, 500000 µs}.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    // The port bind picked when given 0.
    return ntohs(address.sin_port);
}

// One query and its 8-byte reply; false when none came in time.
bool exchange(int fd, const sockaddr_in &to, const char *query, char *reply)
{
    if (::sendto(fd, query, 8, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 8)
        return false;
    for (;;) {
        // Datagrams that are not 8 bytes are skipped and reading goes on; a receive timeout
        // returns -1 and ends the exchange with false, while EINTR retries.
        const ssize_t got = ::recv(fd, reply, 64, 0);
        if (got == 8)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
    }
}

// The high-bits and the low-byte exchange; true when both replies are the simulator's reading.
bool pair(int fd, const sockaddr_in &sim)
{
    char high[64];
    char low[64];
    if (!exchange(fd, sim, "ZOME\0xxx", high) || !exchange(fd, sim, "ZOMA\0xxx", low))
        return false;
    for (int i = 0; i < 8; ++i) {
        // Each position decodes as the low two bits of the high byte times 256 plus the low byte:
        // 0x02 and 0x10 give 528.
        if ((high[i] & 3) * 256 + std::uint8_t(low[i]) != SimReading)
            return false;
    }
    return true;
}

void sleepUntil(std::int64_t ns)
{
    // An absolute deadline on CLOCK_MONOTONIC, split into whole seconds and nanoseconds.
    const timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    // clock_nanosleep returns its error rather than setting errno; after EINTR it sleeps again to
    // the same deadline.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

} // namespace

int runPlainClient(const Args &args)
{
    const sockaddr_in sim = loopback(qPrintable(args.value("host", SimHost)), int(args.number("port")));
    if ((ntohl(sim.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "zomar-bench: the simulator must be on 127.0.0.0/8\n");
        return 2;
    }
    // Each exchange waits 100 ms for its reply.
    const int fd = openSocket(100);
    const double periodMs = args.number("period-ms", 0);
    const std::int64_t limitNs = std::int64_t(args.number("seconds", 60) * 1e9);
    // The large default leaves --seconds, 60 by default, to end the run.
    const long pairs = long(args.number("pairs", 1e9));

    std::vector<std::int64_t> times;
    long genuine = 0;
    long lost = 0;
    const double cpu0 = cpuSeconds();
    const std::int64_t start = nowNs();
    std::int64_t last = start;
    std::int64_t tick = start;
    while (genuine < pairs && last - start < limitNs) {
        if (periodMs > 0) {
            // Like a periodic timer: the next tick one period on, skipping ticks already past.
            tick += std::int64_t(periodMs * 1e6);
            // If an exchange overran the tick, the next starts at once and later ticks follow one
            // period on, instead of firing in a burst.
            if (tick < nowNs())
                tick = nowNs();
            sleepUntil(tick);
        }
        const bool ok = pair(fd, sim);
        const std::int64_t now = nowNs();
        if (ok) {
            ++genuine;
            // The time since the previous pair ended, sleep included when paced; a lost pair still
            // moves last.
            times.push_back(now - last);
        } else {
            ++lost;
        }
        last = now;
    }
    const double cpu = cpuSeconds() - cpu0;
    const double seconds = double(last - start) / 1e9;
    ::close(fd);
    Result()
        .add("pairs", double(genuine))
        .add("lost", double(lost))
        .add("seconds", seconds)
        .add("rate", double(genuine) / seconds)
        .add("median_us", quantile(times, 0.5) / 1e3)
        .add("p99_us", quantile(times, 0.99) / 1e3)
        .add("cpu_s", cpu)
        .add("cpu_us_per_pair", genuine ? cpu * 1e6 / double(genuine) : 0)
        .print();
    return genuine > 0 ? 0 : 1;
}

int runKernelPingPong(const Args &args)
{
    const long pairs = long(args.number("pairs", 20000));
    // The 100 ms timeout lets the echo thread check its deadline at least that often while idle.
    const int echo = openSocket(100);
    const int ping = openSocket(100);
    const sockaddr_in echoAddress = loopback("127.0.0.1", localPort(echo));
    const std::int64_t deadline = nowNs() + std::int64_t(args.number("seconds", 30) * 1e9);

    std::thread echoer([echo, deadline] {
        char buffer[64];
        sockaddr_in from{};
        while (nowNs() < deadline) {
            socklen_t size = sizeof from;
            const ssize_t got = ::recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &size);
            // The one-byte datagram sent after the loop stops the echo thread.
            if (got == 1)
                return; // the end mark
            if (got > 0)
                ::sendto(echo, buffer, size_t(got), 0, reinterpret_cast<const sockaddr *>(&from), size);
        }
    });

    // A pair is two round trips of 8 bytes, as the client's high-bits and low-byte exchanges.
    std::vector<std::int64_t> times;
    char reply[64];
    const std::int64_t start = nowNs();
    std::int64_t last = start;
    long lost = 0;
    while (long(times.size()) < pairs && last < deadline) {
        // One reply buffer for both exchanges, since only the arrival of each reply is timed.
        const bool ok = exchange(ping, echoAddress, "ZOME\0xxx", reply) && exchange(ping, echoAddress, "ZOMA\0xxx", reply);
        const std::int64_t now = nowNs();
        if (ok)
            times.push_back(now - last);
        else
            ++lost;
        last = now;
    }
    ::sendto(ping, "x", 1, 0, reinterpret_cast<const sockaddr *>(&echoAddress), sizeof echoAddress);
    echoer.join();
    ::close(ping);
    ::close(echo);
    const double seconds = double(last - start) / 1e9;
    Result()
        .add("pairs", double(times.size()))
        .add("lost", double(lost))
        .add("rate", double(times.size()) / seconds)
        .add("median_us", quantile(times, 0.5) / 1e3)
        .add("p99_us", quantile(times, 0.99) / 1e3)
        .print();
    return times.empty() ? 1 : 0;
}

int runFlood(const Args &args)
{
    const sockaddr_in target = loopback("127.0.0.1", int(args.number("port")));
    const long maxCount = long(args.number("max", 20e6));
    // --at lets several floods start at the same moment on the nowNs scale; the default is now.
    const std::int64_t at = std::int64_t(args.number("at", double(nowNs())));
    // The duration is capped at 30 s whatever --seconds asks.
    const std::int64_t until = at + std::int64_t(std::min(args.number("seconds", 5), 30.0) * 1e9);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

    // Half of it could pass for replies; the rest are sizes no reply has.
    static const char junk[1024] = "JUNKjunkJUNKjunk";
    // Half of each twelve-send cycle is 8 bytes; the 1024-byte buffer covers the largest size.
    static const size_t sizes[] = {8, 1, 8, 7, 8, 9, 8, 64, 8, 0, 8, 1000};
    sleepUntil(at);
    long sent = 0;
    long refused = 0;
    // The limits are checked once per full cycle; failed sends on the nonblocking socket count as
    // refused.
    while (sent + refused < maxCount && nowNs() < until) {
        for (size_t size : sizes) {
            if (::sendto(fd, junk, size, 0, reinterpret_cast<const sockaddr *>(&target), sizeof target) >= 0)
                ++sent;
            else
                ++refused;
        }
    }
    ::close(fd);
    // Seconds are counted from the scheduled start, not from when the process began.
    Result().add("sent", double(sent)).add("refused", double(refused)).add("seconds", double(nowNs() - at) / 1e9).print();
    return 0;
}

} // namespace Bench
