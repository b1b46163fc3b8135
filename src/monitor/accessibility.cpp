/*
 * Gives screen readers a better view of three kinds of widget by installing a factory for Qt's
 * accessibility lookup. For each class name Qt asks about, the factory returns its own interface
 * for ChannelBar, QComboBox and plain QWidget, and nothing for any other name, which leaves those
 * widgets to Qt. A bar takes its name from its own accessible name or its frame's title, and its
 * value from the frame's value and unit labels. A combo box takes its name from its accessible
 * name, and exposes its popup view and any edit field as children. installAccessibility registers
 * the factory once per process.
 */
#include "monitor/accessibility.h"

#include "monitor/channelframe.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

namespace {

// A read-only bar: named after its channel, its value the text beside it with the unit. It
// offers no value interface, since the Linux bridge would turn one into Increase and Decrease.
class ChannelBarAccessible final : public QAccessibleWidget
{
public:
    explicit ChannelBarAccessible(ChannelBar *bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    QString text(QAccessible::Text t) const override
    {
        // The bar reads its texts through its parent ChannelFrame; a bar with any other parent
        // falls back to the default texts.
        const auto *frame = qobject_cast<const ChannelFrame *>(widget()->parentWidget());
        if (!frame)
            return QAccessibleWidget::text(t);
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? frame->title() : name;
        }
        if (t == QAccessible::Value || t == QAccessible::Description) {
            const QString value = frame->ANErtek->text();
            // A "-" value, shown before any reading, stands without its unit; a value "12.5" with
            // unit "V" reads "12.5 V".
            return value == QLatin1String("-") ? value : value + u' ' + frame->ANMert->text();
        }
        return QAccessibleWidget::text(t);
    }
};

// A combo box named by what it lists; Qt's own names it by its current text on Linux.
class NamedComboAccessible final : public QAccessibleWidget
{
public:
    explicit NamedComboAccessible(QComboBox *combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    // Child 0 is always the popup view, and child 1 is the edit field only while the combo is
    // editable; indexOfChild below keeps the same numbering.
    int childCount() const override { return combo()->lineEdit() ? 2 : 1; }
    QAccessibleInterface *child(int index) const override
    {
        if (index == 0)
            return QAccessible::queryAccessibleInterface(combo()->view());
        if (index == 1 && combo()->lineEdit())
            return QAccessible::queryAccessibleInterface(combo()->lineEdit());
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (child && child->object() == combo()->view())
            return 0;
        if (child && combo()->lineEdit() && child->object() == combo()->lineEdit())
            return 1;
        return -1;
    }
    // The combo is the focus proxy of its edit field, which still takes the typing.
    QAccessibleInterface *focusChild() const override
    {
        return combo()->lineEdit() && combo()->hasFocus() ? child(1) : QAccessibleWidget::focusChild();
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && !combo()->accessibleName().isEmpty())
            return combo()->accessibleName();
        // With no accessible name set, the name and the value are both the current text.
        if (t == QAccessible::Name || t == QAccessible::Value)
            return combo()->currentText();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        // Expanded follows whether the popup view is shown.
        state.expanded = combo()->view()->isVisible();
        state.editable = combo()->isEditable();
        return state;
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    // Both actions toggle the popup, opening it when hidden and closing it when shown; any other
    // action name goes to the base class.
    void doAction(const QString &name) override
    {
        if (name != showMenuAction() && name != pressAction())
            return QAccessibleWidget::doAction(name);
        if (combo()->view()->isVisible())
            combo()->hidePopup();
        else
            combo()->showPopup();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QComboBox *combo() const { return static_cast<QComboBox *>(object()); }
};

// The window's status bar is a plain widget holding the six panels.
class StatusBarAccessible final : public QAccessibleWidget
{
public:
    explicit StatusBarAccessible(QWidget *widget) : QAccessibleWidget(widget) {}

    QAccessible::Role role() const override
    {
        // Every widget asked for as "QWidget" gets this interface, so only the one named "Status"
        // changes role and any other keeps its base role.
        return widget()->objectName() == QLatin1String("Status") ? QAccessible::StatusBar
                                                                  : QAccessibleWidget::role();
    }
};

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    // The casts rely on the class name Qt passes for the object; non-widgets were already turned
    // away above.
    if (className == QLatin1String("ChannelBar"))
        return new ChannelBarAccessible(static_cast<ChannelBar *>(object));
    if (className == QLatin1String("QComboBox"))
        return new NamedComboAccessible(static_cast<QComboBox *>(object));
    if (className == QLatin1String("QWidget"))
        return new StatusBarAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

QString outputAccessibleName(int output, const QString &caption)
{
    // Output 3 with caption "Pump" gives "3. kimenet: Pump".
    return QStringLiteral("%1. kimenet: %2").arg(output).arg(caption);
}

void installAccessibility()
{
    // The function-local static runs the lambda once, so further calls do not register the factory
    // a second time.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    Q_UNUSED(installed);
}
