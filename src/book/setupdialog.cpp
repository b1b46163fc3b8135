/*
 * Runs the controller setup dialog, which edits a ControllerBook held by reference. build lays out
 * the name combo, four octet fields, eight rows of channel fields and two buttons at fixed twip
 * positions, names them for screen readers and chains their tab order. The constructor then wires
 * the signals and runs Form_Load. Picking a name in the combo copies that entry into the fields.
 * Adas_Click checks the name and the octets, then either overwrites the first entry of that name
 * or appends a new one; Storl_Click removes one after a yes/no question. Each change goes straight
 * into the book, and rejecting the dialog runs the closed callback once.
 */
#include "book/setupdialog.h"

#include "book/controllerbook.h"
#include "book/octettext.h"
#include "widgets/captionframe.h"
#include "widgets/choicecombo.h"
#include "widgets/twips.h"
#include "platform/prompts.h"
#include "protocol/numbers.h"

#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

namespace {

// Row tops of the channel fields and row labels, index 0 to 7.
constexpr int SmegnTops[8] = {600, 984, 1344, 1704, 2064, 2400, 2784, 3144};
// These are also the tops of the Segys column; they differ from SmegnTops only in row 5.
constexpr int SszorzoTops[8] = {600, 984, 1344, 1704, 2064, 2424, 2784, 3144};
constexpr int SdigitTops[8] = {600, 960, 1320, 1680, 2040, 2400, 2760, 3120};
// These tops are in the dialog, not the frame, since the row labels belong to the dialog: row 0's
// field top of 600, in a frame whose top is 600, gives 1200.
constexpr int Label1Tops[8] = {1200, 1584, 1944, 2280, 2664, 3024, 3384, 3744};
constexpr int SipLefts[4] = {2160, 2640, 3120, 3600};

} // namespace

// The book and the prompts are held by reference, so both must outlive the dialog; every edit
// changes the book directly.
SetupDialog::SetupDialog(ControllerBook &book, Prompts &prompts, std::function<void()> closed, QWidget *parent)
    : QDialog(parent),
      m_book(book),
      m_closed(std::move(closed)),
      m_prompts(prompts)
{
    // The widgets must exist before the connections below can point at them.
    build();
    connect(m_svezl, &QComboBox::activated, this, &SetupDialog::Svezl_Click);
    connect(m_adas, &QPushButton::clicked, this, &SetupDialog::Adas_Click);
    connect(m_storl, &QPushButton::clicked, this, &SetupDialog::Storl_Click);
    // Each octet field passes its own index to SIP_Change.
    for (int i = 0; i < 4; ++i)
        connect(m_sip[i], &QLineEdit::textChanged, this, [this, i] { SIP_Change(i); });
    Form_Load();
}

void SetupDialog::build()
{
    setObjectName(QStringLiteral("Setup"));
    setWindowTitle(QStringLiteral("Beállítás"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFont(windowFontFamily());
    setFixedSize(twipsToPixels(5730), twipsToPixels(4365));

    const auto field = [this](QWidget *parent, const QString &name, const QString &text, const QRect &rect) {
        auto *edit = new QLineEdit(text, parent);
        edit->setObjectName(name);
        edit->setGeometry(rect);
        // The dialog filters each field's events so that eventFilter can apply the
        // select-all-on-focus rule.
        edit->installEventFilter(this);
        return edit;
    };
    const auto label = [](QWidget *parent, const QString &name, const QString &text, const QRect &rect) {
        auto *caption = new QLabel(text, parent);
        caption->setObjectName(name);
        caption->setGeometry(rect);
        // The fallback font runs wider than the one the columns were drawn for:
        // narrow a heading that would be cut, rather than move it.
        QFont font = caption->font();
        const int needed = QFontMetrics(font).horizontalAdvance(text);
        if (needed > rect.width()) {
            // The stretch follows the shortfall but stops at 85%. A 60-pixel rect for a 66-pixel
            // text gives 90. A 60-pixel rect for an 80-pixel text would give 75, is held at 85
            // instead, and stays cut.
            font.setStretch(std::max(85, rect.width() * 100 / needed));
            caption->setFont(font);
        }
    };
    const auto button = [this](const QString &name, const QString &text, const QRect &rect) {
        auto *push = new QPushButton(text, this);
        push->setObjectName(name);
        push->setGeometry(rect);
        push->setAutoDefault(false); // Enter in a field presses nothing
        return push;
    };
    const auto frame = [this](const QString &name, const QString &title, const QRect &rect) {
        auto *box = new CaptionFrame(title, this);
        box->setObjectName(name);
        box->setGeometry(rect);
        return box;
    };

    // The typed text is the name that is added or deleted: it loads no entry's fields.
    m_svezl = new ChoiceCombo(this);
    m_svezl->setObjectName(QStringLiteral("Svezl"));
    m_svezl->setGeometry(twipsRect(120, 120, 1932, 288));

    for (int i = 0; i < 4; ++i)
        m_sip[i] = field(this, QStringLiteral("SIP%1").arg(i + 1), QString(), twipsRect(SipLefts[i], 120, 372, 288));

    // The channel fields are children of these frames, so their rects are measured from each
    // frame's corner.
    CaptionFrame *frame2 =
        frame(QStringLiteral("Frame2"), QStringLiteral("Analóg bemenet"), twipsRect(960, 600, 3012, 3612));
    CaptionFrame *frame1 =
        frame(QStringLiteral("Frame1"), QStringLiteral("Digitális kimenet"), twipsRect(4080, 600, 1452, 3612));
    for (int c = 0; c < 8; ++c) {
        m_smegn[c] = field(frame2, QStringLiteral("Smegn%1").arg(c), QStringLiteral("Üres"),
                           twipsRect(120, SmegnTops[c], 1212, 288));
        m_sszorzo[c] = field(frame2, QStringLiteral("Sszorzo%1").arg(c), QStringLiteral("1"),
                             twipsRect(1440, SszorzoTops[c], 612, 288));
        m_segys[c] = field(frame2, QStringLiteral("Segys%1").arg(c), QStringLiteral("?"),
                           twipsRect(2160, SszorzoTops[c], 732, 288));
        m_sdigit[c] = field(frame1, QStringLiteral("Sdigit%1").arg(c), QStringLiteral("Üres"),
                            twipsRect(120, SdigitTops[c], 1212, 288));
        label(this, QStringLiteral("Label1%1").arg(c), QStringLiteral("Csatorna %1").arg(c),
              twipsRect(120, Label1Tops[c], 852, 252));
    }
    label(frame2, QStringLiteral("Label2"), QStringLiteral("Megnevezés"), twipsRect(240, 240, 972, 252));
    label(frame2, QStringLiteral("Label3"), QStringLiteral("Szorzó"), twipsRect(1500, 240, 492, 252));
    label(frame2, QStringLiteral("Label4"), QStringLiteral("Egység"), twipsRect(2220, 240, 612, 252));
    label(frame1, QStringLiteral("Label5"), QStringLiteral("Megnevezés"), twipsRect(240, 240, 972, 252));

    m_adas = button(QStringLiteral("Adas"), QStringLiteral("Hazzóadás/Mód"), twipsRect(4080, 120, 1452, 288));
    m_storl = button(QStringLiteral("Storl"), QStringLiteral("Törlés"), twipsRect(120, 720, 732, 372));

    nameForScreenReaders();

    // The tab order is the combo, the four octets, each column from top to bottom, then the two
    // buttons.
    QList<QWidget *> chain{m_svezl};
    chain.append(QList<QWidget *>(m_sip.begin(), m_sip.end()));
    for (const auto *column : {&m_smegn, &m_sszorzo, &m_segys, &m_sdigit})
        chain.append(QList<QWidget *>(column->begin(), column->end()));
    chain << m_adas << m_storl;
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain[i - 1], chain[i]);
}

// Every field says its row and column; the visible row and column labels point at their fields.
void SetupDialog::nameForScreenReaders()
{
    m_svezl->setAccessibleName(QStringLiteral("Vezérlők"));
    m_svezl->lineEdit()->setAccessibleName(m_svezl->accessibleName());
    for (int i = 0; i < 4; ++i)
        m_sip[i]->setAccessibleName(QStringLiteral("IP cím %1. tag").arg(i + 1));
    for (int c = 0; c < 8; ++c) {
        m_smegn[c]->setAccessibleName(QStringLiteral("%1. csatorna megnevezése").arg(c));
        m_sszorzo[c]->setAccessibleName(QStringLiteral("%1. csatorna szorzója").arg(c));
        m_segys[c]->setAccessibleName(QStringLiteral("%1. csatorna mértékegysége").arg(c));
        m_sdigit[c]->setAccessibleName(QStringLiteral("%1. kimenet neve").arg(c));
        // The label is found by the name build gave it; a renamed label would make findChild
        // return null here.
        findChild<QLabel *>(QStringLiteral("Label1%1").arg(c))->setBuddy(m_smegn[c]);
    }
    const std::pair<const char *, QLineEdit *> headings[] = {
        {"Label2", m_smegn[0]}, {"Label3", m_sszorzo[0]}, {"Label4", m_segys[0]}, {"Label5", m_sdigit[0]}};
    for (const auto &[heading, field] : headings)
        findChild<QLabel *>(QLatin1String(heading))->setBuddy(field);
}

void SetupDialog::refillSvezl()
{
    m_svezl->clear();
    for (int n = 1; n <= m_book.count; ++n)
        m_svezl->addItem(m_book.entry(n).displayName);
    // Adding the first item selects it by itself; the list ends with nothing selected.
    m_svezl->setCurrentIndex(-1);
    m_svezl->setEditText(QString());
}

void SetupDialog::Form_Load()
{
    refillSvezl();
    // This is a placeholder name that matches no entry unless one is called that; setting it loads
    // no fields.
    m_svezl->setEditText(QStringLiteral("Combo1"));
}

void SetupDialog::Svezl_Click()
{
    // With nothing selected the index is -1, so n is 0 and nothing loads.
    const int n = m_svezl->currentIndex() + 1;
    if (n < 1 || n > m_book.count)
        return;
    // The octet fields are filled last, and each setText runs SIP_Change. An octet the rule
    // rejects, such as 0, is therefore emptied with a beep. The last section takes the rest of the
    // text, so 1.2.3.4.5 puts 4.5 in the last field, which is rejected too.
    const ControllerEntry &entry = m_book.entry(n);
    for (int c = 0; c < 8; ++c) {
        m_smegn[c]->setText(entry.channels[c].inputName);
        m_sszorzo[c]->setText(entry.channels[c].multiplier);
        m_segys[c]->setText(entry.channels[c].unit);
        m_sdigit[c]->setText(entry.channels[c].outputName);
    }
    // An address with fewer than three dots (a hand-edited store) fills the octets it has.
    for (int i = 0; i < 4; ++i)
        m_sip[i]->setText(entry.ipAddress.section(u'.', i, i == 3 ? -1 : i));
}

// Leaves the display name alone; the callers set it.
void SetupDialog::storeFields(ControllerEntry &entry, const QString &address) const
{
    entry.ipAddress = address;
    for (int c = 0; c < 8; ++c) {
        ChannelConfig &channel = entry.channels[c];
        channel.inputName = m_smegn[c]->text();
        channel.unit = m_segys[c]->text();
        channel.multiplier = m_sszorzo[c]->text();
        channel.outputName = m_sdigit[c]->text();
    }
}

void SetupDialog::critical(const QString &text)
{
    m_prompts.message(Prompts::Kind::Critical, text);
}

void SetupDialog::Adas_Click()
{
    // The checks run in order, and the first failure shows its message and stops: the name, then
    // empty octets, then octet range.
    const QString name = m_svezl->currentText();
    if (name.isEmpty() || name == ControllerBook::DefaultName) {
        critical(QStringLiteral("Ilyen névvel nem lehet új vezérlőt hozzá adni!\r\n"
                                "Változtassa meg a vezérlő nevét."));
        return;
    }
    if (std::any_of(m_sip.begin(), m_sip.end(), [](const QLineEdit *octet) { return octet->text().isEmpty(); })) {
        critical(QStringLiteral("Nincs megadva egy vagy több IP cím értéke"));
        return;
    }
    const auto outOfRange = [](const QLineEdit *octet) {
        const double value = LeadingNumber(octet->text());
        return value < 0 || value > 255;
    };
    if (std::any_of(m_sip.begin(), m_sip.end(), outOfRange)) {
        critical(QStringLiteral("Érvénytelen IP cím megadása!\r\nÉrvényes tartomány 0<IP cím<256."));
        return;
    }
    for (QLineEdit *multiplier : m_sszorzo)
        multiplier->setText(SignedNumberText(LeadingNumber(multiplier->text())));
    // The loop before this rewrote each multiplier as the SignedNumberText of its leading number,
    // so the book holds multipliers in that one form.
    const QString address = m_sip[0]->text() + u'.' + m_sip[1]->text() + u'.' + m_sip[2]->text() + u'.'
                            + m_sip[3]->text();

    // An existing name is overwritten in place at its first entry. The combo then shows its first
    // item, and Svezl_Click reloads the fields from entry 1.
    if (const int n = m_book.find(name)) {
        storeFields(m_book.entry(n), address);
        m_svezl->setCurrentIndex(0);
        Svezl_Click();
        m_prompts.message(Prompts::Kind::Plain, QStringLiteral("Változtatás végrehajtva!"));
        return;
    }
    // Adding stops at MaxCount, 255, one short of the table's 256 slots.
    if (m_book.count >= ControllerBook::MaxCount) {
        critical(QStringLiteral("Nem lehet több vezérlőt hozzáadni!"));
        return;
    }
    ++m_book.count;
    // Every field of this slot is then written, so whatever a removal left in it does not show.
    ControllerEntry &entry = m_book.entry(m_book.count);
    entry.displayName = name;
    storeFields(entry, address);
    refillSvezl();
}

// The entry the question names: the selected one when it bears the name
// (duplicates stay apart), otherwise the first of that name; 0 for none.
int SetupDialog::entryToDelete(const QString &name) const
{
    // Position n in the combo is entry n, because refillSvezl lists the entries in book order.
    const int selected = m_svezl->currentIndex() + 1;
    if (selected >= 1 && selected <= m_book.count && m_book.entry(selected).displayName == name)
        return selected;
    return m_book.find(name);
}

void SetupDialog::Storl_Click()
{
    const QString name = m_svezl->currentText();
    // An empty name returns without any message.
    if (name.isEmpty())
        return;
    if (name == ControllerBook::DefaultName) {
        critical(QStringLiteral("Nem lehet az alapértelmezett Vezérlőt törölni!"));
        return;
    }
    const QString question =
        QStringLiteral("Bitos, hogy törölni akarja a(z) '") + name + QStringLiteral("' nevü vezérlőt?");
    if (m_prompts.message(Prompts::Kind::YesNoQuestion, question) != Prompts::Answer::Yes)
        return;
    // When no entry has that name nothing is removed, but the list is still refilled and the
    // selection cleared.
    if (const int n = entryToDelete(name))
        m_book.remove(n);
    refillSvezl();
}

void SetupDialog::Form_Unload()
{
    // This guard makes the closed callback run only once, even if the dialog is rejected again.
    if (m_unloaded)
        return;
    m_unloaded = true;
    if (m_closed)
        m_closed();
}

// The close control and Escape both end here.
void SetupDialog::reject()
{
    Form_Unload();
    QDialog::reject();
}

void SetupDialog::SIP_Change(int octet)
{
    QLineEdit *field = m_sip[octet];
    // IsOctetText refuses the empty text too, so a leading zero, a fourth digit or a value over
    // 255 all empty the field here.
    if (IsOctetText(field->text()))
        return;
    // Emptying is itself a change: its own run of the rule beeps first.
    field->setText(QString());
    m_prompts.beep();
}

bool SetupDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Every text field selects its whole text on getting the focus, so that typing replaces it.
    if (event->type() == QEvent::FocusIn) {
        if (auto *edit = qobject_cast<QLineEdit *>(watched)) {
            edit->selectAll();
            // The click that gave the focus would place the cursor (or start a drag) and undo that.
            const bool byMouse = static_cast<QFocusEvent *>(event)->reason() == Qt::MouseFocusReason;
            // Only a mouse focus is remembered, for the press that follows it; a Tab focus needs
            // nothing more.
            m_focusClick = byMouse ? edit : nullptr;
        }
    } else if (event->type() == QEvent::MouseButtonPress && watched == m_focusClick) {
        m_focusClick = nullptr;
        // Swallowing that one press keeps the selection whole; the next press reaches the field as
        // usual.
        return true;
    } else if (event->type() == QEvent::FocusOut && watched == m_focusClick) {
        // The mark is cleared when the field loses focus before the press arrives.
        m_focusClick = nullptr;
    }
    return QDialog::eventFilter(watched, event);
}
