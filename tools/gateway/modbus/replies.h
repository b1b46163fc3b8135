#pragma once

#include "registers.h"

#include <QByteArray>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace Modbus {

// The one class over libmodbus: it builds every answer, modbus_reply from a
// mapping filled with this request's values and modbus_reply_exception for
// the rest. It writes them into a socket pair of ours, never into a client's
// connection, so its sleeps and flushes on some exceptions and its partial
// writes to a slow reader can never touch one.
class Replies
{
public:
    Replies();
    ~Replies();
    Replies(const Replies &) = delete;
    Replies &operator=(const Replies &) = delete;

    bool ok() const { return m_context && m_mapping && m_pair[1] >= 0; }
    // request: one whole frame (MBAP header and PDU) that planRequest accepted.
    QByteArray answer(const QByteArray &request, const RegisterImage &image);
    QByteArray exception(const QByteArray &request, std::uint8_t code);

private:
    QByteArray built(int sent);

    modbus_t *m_context = nullptr;
    modbus_mapping_t *m_mapping = nullptr;
    int m_pair[2] = {-1, -1};
};

} // namespace Modbus
