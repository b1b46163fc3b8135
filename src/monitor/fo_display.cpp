// The analog display: scaled values, bar positions and full-scale marks.
#include "monitor/fo.h"

#include "monitor/channelframe.h"
#include "monitor/controllercombo.h"
#include "monitor/scaling.h"
#include "protocol/numbers.h"

#include <QLabel>
#include <QLocale>
#include <cmath>

namespace {

// Whether the value text, read back as a single-precision number, is the bar's maximum.
// Reading it back is costly: a value v this far from the maximum cannot read back as it,
// since its 15-digit text differs from v by far less than half a float step.
bool readsBackAsMaximum(const QString &text, double v, float maximum, const QLocale &locale)
{
    if (std::isfinite(v) && std::fabs(v - maximum) > 1e-6 * std::fabs(maximum) + 1e-44)
        return false;
    bool ok = false;
    const float shown = locale.toFloat(text, &ok);
    return ok && shown == maximum;
}

} // namespace

const QString &Fo::multiplierTextOf(int position, int channel) const
{
    static const QString none;
    if (position < 0 || position >= m_state.book.count)
        return none;
    return m_state.book.entry(position + 1).channels[channel].multiplier;
}

void Fo::ShowAnalogValues()
{
    const QLocale locale;
    for (int i = 0; i < 8; ++i) {
        ChannelFrame &frame = *m_frames[i];
        // The multiplier is read afresh, so an edit in the setup dialog shows at the next reading.
        const QString &multiplier = multiplierTextOf(m_ciml->currentIndex(), i);
        ShownValue &shown = m_shownValues[i];
        if (!shown.valid || shown.reading != m_state.analogReadings[i] || shown.multiplierText != multiplier
            || shown.barMaximum != frame.Bar->maximum() || shown.locale != locale) {
            const double v = m_state.analogReadings[i] * LeadingNumber(multiplier);
            const QString text = GeneralNumberText(v, locale.decimalPoint().at(0));
            shown = {true, m_state.analogReadings[i], multiplier, frame.Bar->maximum(), locale, text, v,
                     readsBackAsMaximum(text, v, frame.Bar->maximum(), locale)};
        }
        frame.ANErtek->setText(shown.text);
        frame.Bar->setValue(toSingle(shown.value));
        frame.setValueBackground(shown.fullScale ? FullScaleBackground : NormalBackground);
    }
}
