#include "monitor/accessibility.h"

#include "monitor/channelframe.h"

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>

namespace {

class ChannelBarAccessible final : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit ChannelBarAccessible(ChannelBar *bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface *>(this)
                                                   : QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return QString::number(bar()->value());
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return bar()->value(); }
    void setCurrentValue(const QVariant &) override {}
    QVariant maximumValue() const override { return bar()->maximum(); }
    QVariant minimumValue() const override { return 0.0f; }
    QVariant minimumStepSize() const override { return 0.0f; }

private:
    ChannelBar *bar() const { return static_cast<ChannelBar *>(object()); }
};

QAccessibleInterface *channelBarFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("ChannelBar") && object && object->isWidgetType())
        return new ChannelBarAccessible(static_cast<ChannelBar *>(object));
    return nullptr;
}

} // namespace

void installAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(channelBarFactory);
        return true;
    }();
    Q_UNUSED(installed);
}
