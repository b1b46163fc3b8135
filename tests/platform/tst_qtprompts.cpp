/*
 * Drives the real modal boxes of QtPrompts by keyboard, with Hungarian Qt texts installed, and
 * checks the answer each key gives. The message and input calls block, so whenOpen first starts a
 * 10 ms polling timer. Once the modal box is visible, the timer records its button captions and
 * label texts into a Seen, then runs an action that types and presses a key. That key closes the
 * box and lets the blocking call return its answer.
 */
#include "platform/qtprompts.h"
#include "platform/qttranslation.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

Q_DECLARE_METATYPE(Prompts::Kind)
Q_DECLARE_METATYPE(Prompts::Answer)

namespace {

// What the real box shows, read while it is open.
struct Seen {
    QStringList buttons; // captions without their mnemonic marks, in button-box order
    QStringList labels;  // label texts that are not shown as markup
    bool markup = false; // some label renders its text as rich text
};

// Runs `act` on the modal box as soon as it is up, after noting what it shows.
void whenOpen(Seen &seen, const std::function<void(QWidget *)> &act)
{
    // The timer is parented to qApp so it outlives this function. It captures seen by reference,
    // so the caller's Seen must live until the box has been handled.
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll, &seen, act] {
        QWidget *box = QApplication::activeModalWidget();
        // The timer is started before the box exists, so early ticks find nothing and simply wait
        // for the next one.
        if (!box || !box->isVisible())
            return;
        // Deletion is deferred because this slot runs inside the timer's own signal; stopping it
        // keeps the handling to one tick.
        poll->deleteLater();
        poll->stop();
        // This relies on the box holding a QDialogButtonBox. Removing '&' turns a caption such as
        // "&Igen" into "Igen".
        for (const QAbstractButton *button : box->findChild<QDialogButtonBox *>()->buttons())
            seen.buttons << button->text().remove(u'&');
        // Labels with empty text are skipped.
        for (const QLabel *label : box->findChildren<QLabel *>()) {
            if (label->text().isEmpty())
                continue;
            // Any label not set to Qt::PlainText counts as markup, including one left on
            // Qt::AutoText.
            if (label->textFormat() == Qt::PlainText)
                seen.labels << label->text();
            else
                seen.markup = true;
        }
        // The action runs inside the modal event loop, so its key press is what ends the blocking
        // call.
        act(box);
    });
    poll->start(10);
}

// A key where the user's typing goes: the focused control of the box.
void press(QWidget *box, Qt::Key key)
{
    // When nothing in the box has focus, the key goes to the box itself.
    QWidget *target = box->focusWidget() ? box->focusWidget() : box;
    QTest::keyClick(target, key);
}

} // namespace

class tst_QtPrompts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // This runs once before all rows, so the captions are expected in Hungarian ("Igen",
        // "Nem", "Mégse").
        QVERIFY(installHungarianQtTexts(*qApp));
    }

    void messageKeys_data()
    {
        QTest::addColumn<Prompts::Kind>("kind");
        QTest::addColumn<int>("key");
        QTest::addColumn<Prompts::Answer>("answer");
        QTest::addColumn<QStringList>("buttons");
        const QStringList yesNo{"Igen", "Nem"};
        const QStringList okCancel{"OK", "Mégse"};
        using K = Prompts::Kind;
        using A = Prompts::Answer;
        QTest::newRow("Yes/No, Escape answers No") << K::YesNoQuestion << int(Qt::Key_Escape) << A::No << yesNo;
        QTest::newRow("Yes/No, Enter takes Yes") << K::YesNoQuestion << int(Qt::Key_Return) << A::Yes << yesNo;
        QTest::newRow("OK/Cancel, Escape cancels") << K::OkCancelQuestion << int(Qt::Key_Escape) << A::Cancel
                                                   << okCancel;
        QTest::newRow("OK/Cancel, Enter takes OK") << K::OkCancelQuestion << int(Qt::Key_Return) << A::Ok << okCancel;
        QTest::newRow("information, Enter") << K::Information << int(Qt::Key_Return) << A::Ok << QStringList{"OK"};
        // A box with only OK still answers Ok to Escape.
        QTest::newRow("critical, Escape") << K::Critical << int(Qt::Key_Escape) << A::Ok << QStringList{"OK"};
        QTest::newRow("plain, Enter") << K::Plain << int(Qt::Key_Return) << A::Ok << QStringList{"OK"};
    }
    // The real box: Hungarian buttons, a user's name shown as typed, the answer of the key.
    void messageKeys()
    {
        QFETCH(Prompts::Kind, kind);
        QFETCH(int, key);
        QFETCH(QStringList, buttons);
        // The text holds <b> and <img> tags. It must appear verbatim in a plain-text label, so a
        // box that rendered it as markup would fail both label checks.
        const QString text = QStringLiteral("Törli a(z) '<b>Kazán</b><img src=x>' nevü vezérlőt?");
        Seen seen;
        // The action must be set up before message() because that call does not return until the
        // box closes.
        whenOpen(seen, [key](QWidget *box) { press(box, Qt::Key(key)); });
        QtPrompts prompts;
        const Prompts::Answer answer = prompts.message(kind, text, QStringLiteral("ZOMAR"));
        QTEST(answer, "answer");
        // Only the count and membership of the captions are checked, not their order.
        QCOMPARE(seen.buttons.size(), buttons.size());
        for (const QString &caption : buttons)
            QVERIFY2(seen.buttons.contains(caption), qPrintable(seen.buttons.join(u'|')));
        QVERIFY(!seen.markup);
        QVERIFY(seen.labels.contains(text));
    }

    void inputKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("answer");
        QTest::newRow("Enter takes the text") << int(Qt::Key_Return) << "10.0.0.7";
        QTest::newRow("Escape gives the empty text") << int(Qt::Key_Escape) << "";
    }
    void inputKeys()
    {
        QFETCH(int, key);
        const QString prompt = QStringLiteral("Az aktuális vezérlő (<i>Kazán</i>, IP:127.0.0.2) megváltoztatása.");
        Seen seen;
        QString defaultShown;
        whenOpen(seen, [key, &defaultShown](QWidget *box) {
            auto *edit = box->findChild<QLineEdit *>();
            defaultShown = edit->text();
            // Selecting all makes the typed address replace the default. On Escape the typed text
            // is discarded and the answer is empty.
            edit->selectAll();
            QTest::keyClicks(edit, "10.0.0.7");
            press(box, Qt::Key(key));
        });
        QtPrompts prompts;
        QTEST(prompts.input(prompt, QStringLiteral("Vezérlő IP cím változtatás!"), QStringLiteral("127.0.0.2")),
              "answer");
        // The third argument of input() is the text the edit shows on opening.
        QCOMPARE(defaultShown, QStringLiteral("127.0.0.2"));
        QCOMPARE(seen.buttons.size(), 2);
        QVERIFY(seen.buttons.contains("OK"));
        QVERIFY(seen.buttons.contains("Mégse"));
        QVERIFY(!seen.markup);
        QVERIFY(seen.labels.contains(prompt));
    }
};

QTEST_MAIN(tst_QtPrompts)
#include "tst_qtprompts.moc"
