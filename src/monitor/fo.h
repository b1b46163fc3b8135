#pragma once

#include "monitor/fostate.h"
#include "platform/platform.h"

#include <QColor>
#include <QLocale>
#include <QMainWindow>
#include <QPointF>
#include <array>
#include <memory>

class ChannelFrame;
class ControllerCombo;
class LineMark;
class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QRadioButton;
class QTimer;
class SetupDialog;

// Where the resize rule puts Kep and Line1, in twips of the client area,
// from the window's outer size in twips.
struct KepPlacement {
    double left = 0;
    double top = 0;
    QPointF lineFrom;
    QPointF lineTo;
};
KepPlacement ResizeRule(double outerWidth, double outerHeight, double kepWidth = 1605, double kepHeight = 1260);

// The main window. It owns the shared state, the endpoint `Ethernet` and the
// refresh `Timer`; its handlers keep their design names and call each other
// directly, inside one event. They are spread over one source file per
// subsystem (link, refresh, display, outputs, selection, start-up, menus,
// maintenance, about, layout), all in this folder.
class Fo : public QMainWindow
{
    Q_OBJECT
public:
    static inline const QColor NormalBackground{64, 0, 64};
    static inline const QColor FullScaleBackground{255, 0, 0};

    // Builds the window and runs Form_Load.
    explicit Fo(const Platform &platform, QWidget *parent = nullptr);
    ~Fo() override;

    const FoState &state() const { return m_state; }

    // Link and replies.
    void Ethernet_DataArrival(const QByteArray &datagram);
    void Ethernet_Error(int number, const QString &description);
    void Ethernet_Close();
    void ShowLinkUp();
    void ShowLinkDown();

    // Refresh cycle.
    void FrissGomb_Click();
    void Timer_Timer();
    void Kezi_Click();
    void Ora_Click();
    void Frissido_Click();
    void SwitchToManualRefresh();

    // Display and outputs.
    void ShowAnalogValues();
    void Lekerd_Click();

    // Selection.
    void Ciml_Click();
    void Ciml_DropDown();

    // Start-up, shut-down, menus, layout.
    void Form_Load();
    void Form_Unload();
    // Closes as a signal or the end of the desktop session does: a failed save is told on
    // standard error, as nobody may be there to answer a box.
    void closeUnattended();
    // Whether the save at shut-down failed, so that the process can end with a failure status.
    bool saveFailed() const { return m_saveFailed; }
    void Form_Resize();
    void Ki_Click();
    void Be_Click();
    void Spec_Click();
    void nev_Click();
    void Beall_Click();

    // Maintenance.
    void IPmegad_Click();
    void Res_Click();
    void Tip_Click();
    void EnterOfflineState();

    // The setup dialog over this window's book, as Beall_Click opens it (modally).
    std::unique_ptr<SetupDialog> createSetupDialog();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refillControllerList();
    void setPanelText(int panel, const QString &text);
    void setRefreshButtonsEnabled(bool enabled);
    void buildWindow();
    void buildMenus();
    void fixWindowSize();
    QWidget *buildChannelFrames(QWidget *client);
    void selectControllerPosition(int position);
    // The captions of channel c, and the names a screen reader gives its bar and output.
    void showChannelCaptions(int c, const ChannelConfig &channel);
    void setTimerInterval(int milliseconds);
    void showConnectedView();
    void showReducedFailureView();
    void showDisconnectedControls(bool untickOutputs);
    void setChannelControlsEnabled(bool enabled);
    void setLinkPanels(const QString &firmware, const QString &type, const QString &link);
    void setSpecEnabled(bool enabled);
    bool sendCommand(const QByteArray &command);
    const QString &multiplierTextOf(int position, int channel) const;

    // What a channel's value label shows and what it was worked out from: an
    // unchanged reading is not converted and formatted again.
    struct ShownValue {
        bool valid = false;
        std::int16_t reading = 0;
        QString multiplierText;
        float barMaximum = 0;
        QLocale locale;
        QString text;
        double value = 0;
        bool fullScale = false;
    };

    ControllerLink &m_link;
    Prompts &m_prompts;
    SettingsStore &m_store;
    CommandStarter &m_starter;
    FoState m_state;
    bool m_unloaded = false;
    bool m_unattended = false;
    bool m_saveFailed = false;
    bool m_centred = false;

    QWidget *m_client = nullptr;
    std::array<ChannelFrame *, 8> m_frames{};
    std::array<ShownValue, 8> m_shownValues{};
    std::array<QCheckBox *, 8> m_kiDig{};
    std::array<QLabel *, 6> m_panels{};
    ControllerCombo *m_ciml = nullptr;
    QGroupBox *m_kimF = nullptr;
    QGroupBox *m_idoz = nullptr;
    QRadioButton *m_ora = nullptr;
    QRadioButton *m_kezi = nullptr;
    QPushButton *m_frissGomb = nullptr;
    QPushButton *m_lekerd = nullptr;
    QLabel *m_kep = nullptr;
    LineMark *m_line1 = nullptr;
    QWidget *m_status = nullptr;
    QTimer *m_timer = nullptr;
    QMenu *m_spec = nullptr;
    QMenu *m_be = nullptr;
    QMenu *m_file = nullptr;
};
