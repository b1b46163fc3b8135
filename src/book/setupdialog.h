#pragma once

#include <QDialog>
#include <array>
#include <functional>

class ControllerBook;
class Prompts;
class QComboBox;
class QLineEdit;
class QPushButton;
struct ControllerEntry;

// Setup: adds, changes and deletes controllers of a book in memory. Closing it
// (close control or Escape) runs `closed` once, so that its owner can show the
// changed book; the book reaches the store only at the main window's shut-down.
class SetupDialog : public QDialog
{
    Q_OBJECT
public:
    // Builds the dialog over the book and runs Form_Load.
    SetupDialog(ControllerBook &book, Prompts &prompts, std::function<void()> closed, QWidget *parent = nullptr);

    void Form_Load();
    void Svezl_Click();
    void Adas_Click();
    void Storl_Click();
    void Form_Unload();
    // SIP1_Change to SIP4_Change: the octet rule on SIP(octet + 1).
    void SIP_Change(int octet);

    void reject() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    void nameForScreenReaders();
    void refillSvezl();
    void storeFields(ControllerEntry &entry, const QString &address) const;
    int entryToDelete(const QString &name) const;
    void critical(const QString &text);

    ControllerBook &m_book;
    std::function<void()> m_closed;
    Prompts &m_prompts;
    bool m_unloaded = false;
    QObject *m_focusClick = nullptr; // the field whose focus came with a press not yet delivered

    QComboBox *m_svezl = nullptr;
    std::array<QLineEdit *, 4> m_sip{};
    std::array<QLineEdit *, 8> m_smegn{};
    std::array<QLineEdit *, 8> m_sszorzo{};
    std::array<QLineEdit *, 8> m_segys{};
    std::array<QLineEdit *, 8> m_sdigit{};
    QPushButton *m_adas = nullptr;
    QPushButton *m_storl = nullptr;
};
