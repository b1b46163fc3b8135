#pragma once

#include "benchcommon.h"

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

namespace Bench {

// Notes the moment the first paint of `window` has been done: the paint of a
// window and its children runs in one go, so a zero timer started by its
// first paint event fires right after it.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(QWidget *window, std::function<void(std::int64_t)> done)
        : QObject(window), m_window(window), m_done(std::move(done))
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_window) {
            m_seen = true;
            qApp->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] { m_done(nowNs()); });
        }
        return false;
    }

private:
    QWidget *m_window;
    std::function<void(std::int64_t)> m_done;
    bool m_seen = false;
};

} // namespace Bench
