// The analog display: scaled values, bar positions and full-scale marks.
#include "monitor/fo.h"

#include "monitor/channelframe.h"
#include "monitor/controllercombo.h"
#include "monitor/scaling.h"
#include "protocol/numbers.h"

#include <QLabel>
#include <QLocale>


double Fo::multiplierOf(int position, int channel) const
{
    if (position < 0 || position >= m_state.book.count)
        return 0;
    return LeadingNumber(m_state.book.entry(position + 1).channels[channel].multiplier);
}

void Fo::ShowAnalogValues()
{
    const QLocale locale;
    const QChar decimalPoint = locale.decimalPoint().at(0);
    for (int i = 0; i < 8; ++i) {
        // The multiplier is read afresh, so an edit in the setup dialog shows at the next reading.
        const double m = multiplierOf(m_ciml->currentIndex(), i);
        const double v = m_state.analogReadings[i] * m;
        ChannelFrame &frame = *m_frames[i];
        const QString text = GeneralNumberText(v, decimalPoint);
        frame.ANErtek->setText(text);
        frame.Bar->setValue(toSingle(v));
        bool ok = false;
        const float shown = locale.toFloat(text, &ok);
        frame.setValueBackground(ok && shown == frame.Bar->maximum() ? FullScaleBackground : NormalBackground);
    }
}

