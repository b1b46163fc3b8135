#include "monitor/fo.h"

#include "monitor/accessibility.h"
#include "monitor/channelframe.h"
#include "monitor/controllercombo.h"
#include "monitor/linemark.h"
#include "platform/controllerlink.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

Fo::Fo(const Platform &platform, QWidget *parent)
    : QMainWindow(parent),
      m_link(platform.link),
      m_prompts(platform.prompts),
      m_store(platform.store),
      m_starter(platform.starter)
{
    installAccessibility();
    buildWindow();
    buildMenus();
    fixWindowSize();

    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("Timer"));
    m_link.setObjectName(QStringLiteral("Ethernet"));

    // Direct connections only: a reply handler runs the next step inside the same event.
    connect(&m_link, &ControllerLink::datagramArrived, this, &Fo::Ethernet_DataArrival, Qt::DirectConnection);
    connect(&m_link, &ControllerLink::errorOccurred, this, &Fo::Ethernet_Error, Qt::DirectConnection);
    connect(&m_link, &ControllerLink::closed, this, &Fo::Ethernet_Close, Qt::DirectConnection);
    connect(m_timer, &QTimer::timeout, this, &Fo::Timer_Timer);
    connect(m_frissGomb, &QPushButton::clicked, this, &Fo::FrissGomb_Click);
    connect(m_lekerd, &QPushButton::clicked, this, &Fo::Lekerd_Click);
    // Every user click runs the option's handler, also on the option already selected;
    // a selection made by the code calls the handler itself (SwitchToManualRefresh).
    connect(m_kezi, &QRadioButton::clicked, this, &Fo::Kezi_Click);
    connect(m_ora, &QRadioButton::clicked, this, &Fo::Ora_Click);
    connect(m_ciml, &QComboBox::activated, this, &Fo::Ciml_Click);
    connect(m_ciml, &ControllerCombo::dropDown, this, &Fo::Ciml_DropDown);

    Form_Load();
}

Fo::~Fo() = default;

void Fo::setPanelText(int panel, const QString &text)
{
    m_panels.at(panel - 1)->setText(text);
}

void Fo::setRefreshButtonsEnabled(bool enabled)
{
    m_frissGomb->setEnabled(enabled);
    m_lekerd->setEnabled(enabled);
}

void Fo::setTimerInterval(int milliseconds)
{
    // A QTimer with interval 0 would fire on every pass of the event loop; 0 means stopped here.
    if (milliseconds <= 0)
        m_timer->stop();
    else
        m_timer->start(milliseconds);
}

bool Fo::sendCommand(const QByteArray &command)
{
    m_state.lastCommand = command;
    m_link.setRemoteHost(m_state.currentIp);
    return m_link.send(m_state.lastCommand);
}

void Fo::setLinkPanels(const QString &firmware, const QString &type, const QString &link)
{
    setPanelText(4, firmware);
    setPanelText(5, type);
    setPanelText(6, link);
}

void Fo::setSpecEnabled(bool enabled)
{
    m_spec->setEnabled(enabled);
    m_spec->menuAction()->setEnabled(enabled);
}

void Fo::setChannelControlsEnabled(bool enabled)
{
    for (int i = 0; i < 8; ++i) {
        ChannelFrame *frame = m_frames[i];
        for (QWidget *control : {static_cast<QWidget *>(m_kiDig[i]), static_cast<QWidget *>(frame),
                                 static_cast<QWidget *>(frame->ANNev), static_cast<QWidget *>(frame->ANErtek),
                                 static_cast<QWidget *>(frame->ANMert)}) {
            // Every refresh enables them again; enabling an enabled widget would change nothing.
            if (!enabled || !control->isEnabled())
                control->setEnabled(enabled);
        }
    }
}

void Fo::showConnectedView()
{
    setLinkPanels(QStringLiteral("Firm: ") + m_state.firmwareText, QStringLiteral("Vezérlő: ") + m_state.typeCode,
                  QStringLiteral("Van Kapcsolat"));
    setSpecEnabled(true);
    m_line1->hide();
    setChannelControlsEnabled(true);
}

// Panels, the "Speciális" menu, Line1 and the channel controls of the disconnected view;
// the link flags and texts are each caller's own.
void Fo::showDisconnectedControls(bool untickOutputs)
{
    setLinkPanels(QStringLiteral("Firm:??? "), QStringLiteral("Vezérlő: ???"), QStringLiteral("Nincs Kapcsolat"));
    setSpecEnabled(false);
    m_line1->show();
    for (int i = 0; i < 8; ++i) {
        if (untickOutputs)
            m_kiDig[i]->setChecked(false);
        m_frames[i]->setValueBackground(NormalBackground);
    }
    setChannelControlsEnabled(false);
}
