#include "modbusroles.h"

#include "benchcommon.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Bench {

namespace {

// One connection carrying one request at a time: read input registers 0 to 7 of a unit.
struct Client {
    int fd = -1;
    std::uint16_t transaction = 0;
    std::int64_t sentNs = 0;
    bool busy = false;
    std::vector<std::pair<int, int>> units; // (connection's port index, unit) it reads in turn
    std::size_t next = 0;
    std::int64_t roundStartNs = 0;
    unsigned char in[300];
    std::size_t have = 0;

    bool open(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(port));
        to.sin_addr.s_addr = htonl(0x7F000001);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
    }
    bool ask(int unit)
    {
        ++transaction;
        const unsigned char frame[12] = {std::uint8_t(transaction >> 8), std::uint8_t(transaction), 0, 0, 0, 6,
                                         std::uint8_t(unit), 4, 0, 0, 0, 8};
        sentNs = nowNs();
        busy = ::send(fd, frame, sizeof frame, MSG_NOSIGNAL) == ssize_t(sizeof frame);
        return busy;
    }
    // 1: a whole answer of eight registers, 2: an exception, 0: not yet, -1: closed.
    int receive()
    {
        const ssize_t got = ::recv(fd, in + have, sizeof in - have, 0);
        if (got <= 0)
            return -1;
        have += std::size_t(got);
        if (have < 7 || have < std::size_t(6 + (in[4] << 8 | in[5])))
            return 0;
        const int function = in[7];
        have = 0;
        busy = false;
        return function == 4 ? 1 : 2;
    }
};

} // namespace

// --ports P[,P2]: one connection per port and client; --units N: units 1 to N, 247 to a port;
// --clients C; back to back for --requests R in all, or with --seconds S each client reads
// every unit once a second.
int runModbusLoad(const Args &args)
{
    const QStringList portTexts = args.value("ports").split(',', Qt::SkipEmptyParts);
    const int units = int(args.number("units", 1));
    const int clientCount = int(args.number("clients", 1));
    const long requests = long(args.number("requests", 0));
    const double seconds = args.number("seconds", 0);
    if (portTexts.isEmpty() || (requests <= 0) == (seconds <= 0)) {
        std::fprintf(stderr, "zomar-bench: modbus-load needs --ports and --requests or --seconds\n");
        return 2;
    }
    // Each client has one connection per port; it asks one request at a time, through the connection of its unit.
    std::vector<std::vector<Client>> clients(std::size_t(clientCount), std::vector<Client>(std::size_t(portTexts.size())));
    std::vector<std::pair<int, int>> order;
    for (int u = 0; u < units; ++u)
        order.push_back({u / 247, u % 247 + 1});
    for (auto &connections : clients) {
        for (std::size_t p = 0; p < connections.size(); ++p) {
            if (!connections[p].open(portTexts[int(p)].toInt())) {
                std::fprintf(stderr, "zomar-bench: cannot connect to Modbus port %s\n", qPrintable(portTexts[int(p)]));
                return 1;
            }
        }
        connections[0].units = order;
    }
    std::vector<std::int64_t> latencies;
    latencies.reserve(std::size_t(requests > 0 ? requests : long(seconds * units * clientCount) + 16));
    long sent = 0, ok = 0, exceptions = 0;
    const std::int64_t start = nowNs();
    const std::int64_t end = seconds > 0 ? start + std::int64_t(seconds * 1e9) : 0;
    std::vector<pollfd> polls;
    std::vector<Client *> owners;
    // The client's state lives in its first connection: which unit is next and when its round began.
    const auto askNext = [&](std::vector<Client> &connections, std::int64_t now) {
        Client &head = connections[0];
        if (head.next == head.units.size()) {
            if (requests > 0) {
                head.next = 0;
            } else if (now >= head.roundStartNs + 1'000'000'000) {
                head.next = 0;
                head.roundStartNs += 1'000'000'000;
            } else {
                return;
            }
        }
        const auto [port, unit] = head.units[head.next++];
        ++sent;
        connections[std::size_t(port)].ask(unit);
    };
    for (auto &connections : clients) {
        connections[0].roundStartNs = start;
        askNext(connections, start);
    }
    for (;;) {
        const std::int64_t now = nowNs();
        if ((requests > 0 && ok + exceptions >= requests) || (end && now >= end))
            break;
        polls.clear();
        owners.clear();
        for (auto &connections : clients) {
            if (requests == 0 && std::none_of(connections.begin(), connections.end(), [](const Client &c) { return c.busy; }))
                askNext(connections, now);
            for (Client &c : connections) {
                if (c.busy) {
                    polls.push_back({c.fd, POLLIN, 0});
                    owners.push_back(&c);
                }
            }
        }
        if (polls.empty()) {
            ::usleep(500); // paced clients between their rounds
            continue;
        }
        if (::poll(polls.data(), polls.size(), 100) < 0)
            break;
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Client &c = *owners[i];
            const int got = c.receive();
            if (got < 0) {
                std::fprintf(stderr, "zomar-bench: the gateway closed a Modbus connection\n");
                return 1;
            }
            if (got == 0)
                continue;
            latencies.push_back(nowNs() - c.sentNs);
            (got == 1 ? ok : exceptions) += 1;
            for (auto &connections : clients) {
                if (&c >= connections.data() && &c < connections.data() + connections.size()) {
                    if (requests == 0 || sent < requests)
                        askNext(connections, nowNs());
                    break;
                }
            }
        }
    }
    const double elapsed = double(nowNs() - start) / 1e9;
    for (auto &connections : clients)
        for (Client &c : connections)
            ::close(c.fd);
    Result()
        .add("requests", double(ok + exceptions))
        .add("ok", double(ok))
        .add("exceptions", double(exceptions))
        .add("seconds", elapsed)
        .add("p50_us", quantile(latencies, 0.5) / 1e3)
        .add("p99_us", quantile(latencies, 0.99) / 1e3)
        .print();
    return ok > 0 ? 0 : 1;
}

// libmodbus's own server loop on --port: one client, every request answered from a mapping in memory.
int runModbusBare(const Args &args)
{
    modbus_t *context = modbus_new_tcp("127.0.0.1", int(args.number("port")));
    modbus_mapping_t *mapping = modbus_mapping_new(8, 0, 1, 47);
    const int listener = context && mapping ? modbus_tcp_listen(context, 1) : -1;
    if (listener < 0) {
        std::fprintf(stderr, "zomar-bench: the bare libmodbus server cannot listen\n");
        return 1;
    }
    // Port 0 by default: the kernel's choice, told to the driver, cannot be taken by anyone else.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length);
    std::printf("listening %u\n", unsigned(ntohs(bound.sin_port)));
    std::fflush(stdout);
    int socket = listener;
    if (modbus_tcp_accept(context, &socket) < 0)
        return 1;
    const double cpu0 = cpuSeconds();
    long answered = 0;
    std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        const int size = modbus_receive(context, request);
        if (size <= 0)
            break; // the client has gone
        if (modbus_reply(context, request, size, mapping) > 0)
            ++answered;
    }
    const double cpu = cpuSeconds() - cpu0;
    Result().add("answered", double(answered)).add("cpu_us_per_request", answered ? cpu * 1e6 / double(answered) : 0).print();
    ::close(socket);
    ::close(listener);
    modbus_mapping_free(mapping);
    modbus_free(context);
    return 0;
}

} // namespace Bench
