#include "replies.h"

#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>

namespace Modbus {

Replies::Replies()
{
    // One datagram per answer, and libmodbus's end never blocks.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_pair) != 0)
        m_pair[0] = m_pair[1] = -1;
    m_context = modbus_new_tcp("127.0.0.1", 502); // only its framing is used: it never connects
    if (m_context) {
        modbus_set_socket(m_context, m_pair[0]);
        modbus_set_error_recovery(m_context, MODBUS_ERROR_RECOVERY_NONE);
        // The requests it would flush for are refused before it sees them; were one not, it sleeps this long.
        modbus_set_response_timeout(m_context, 0, 1);
    }
    m_mapping = modbus_mapping_new_start_address(0, CoilCount, 0, 0, 0, HoldingRegisterCount, 0, InputRegisterCount);
}

Replies::~Replies()
{
    if (m_mapping)
        modbus_mapping_free(m_mapping);
    if (m_context)
        modbus_free(m_context); // leaves the socket open: ours
    for (const int fd : m_pair)
        if (fd >= 0)
            ::close(fd);
}

QByteArray Replies::built(int sent)
{
    if (sent <= 0)
        return {};
    char reply[MODBUS_TCP_MAX_ADU_LENGTH];
    const ssize_t size = ::recv(m_pair[1], reply, sizeof reply, MSG_DONTWAIT);
    return size == sent ? QByteArray(reply, int(size)) : QByteArray();
}

QByteArray Replies::answer(const QByteArray &request, const RegisterImage &image)
{
    if (!ok())
        return {};
    std::copy(image.input.begin(), image.input.end(), m_mapping->tab_input_registers);
    std::copy(image.coils.begin(), image.coils.end(), m_mapping->tab_bits);
    m_mapping->tab_registers[MaskRegister] = image.mask;
    // A whole frame in a buffer of the largest size: libmodbus reads by the function's own fields.
    std::uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    const int size = std::min<int>(int(request.size()), MODBUS_TCP_MAX_ADU_LENGTH);
    std::memcpy(frame, request.constData(), size_t(size));
    return built(modbus_reply(m_context, frame, size, m_mapping));
}

QByteArray Replies::exception(const QByteArray &request, std::uint8_t code)
{
    if (!ok())
        return {};
    std::uint8_t frame[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    std::memcpy(frame, request.constData(), size_t(std::min<int>(int(request.size()), MODBUS_TCP_MAX_ADU_LENGTH)));
    return built(modbus_reply_exception(m_context, frame, code));
}

} // namespace Modbus
