// The window as the layout tables draw it: every control at its twip
// position, and the resize rule for Kep and Line1.
#include "widgets/captionframe.h"
#include "monitor/accessibility.h"
#include "monitor/channelframe.h"
#include "monitor/controllercombo.h"
#include "monitor/fo.h"
#include "monitor/linemark.h"
#include "widgets/twips.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>

// All values are twips: Kep's top-left goes to 68 % of the outer height and 75 % of the outer
// width, and the line runs from 30 twips inside Kep's top-left corner to 30 twips inside its
// bottom-right one. For an outer size of 7725 by 6330 twips, left is 5793.75 and top 4304.4.
KepPlacement ResizeRule(double outerWidth, double outerHeight, double kepWidth, double kepHeight)
{
    KepPlacement placement;
    placement.top = outerHeight * 0.68;
    placement.left = outerWidth * 0.75;
    placement.lineFrom = QPointF(placement.left + 30, placement.top + 30);
    placement.lineTo = QPointF(placement.left + kepWidth - 30, placement.top + kepHeight - 30);
    return placement;
}

namespace {

struct PanelSpec {
    int width;
    const char *toolTip;
};

const PanelSpec Panels[6] = {
    {1440, "Aktuális vezérlő IP címe"},
    {1440, "Telepített vezérlők száma"},
    {1440, "Lekérdezés sebessége (s)"},
    {1000, "Aktuális vezérlő Firmware verziója"},
    {1000, "Aktuális vezérlő típusa"},
    {1440, "Kapcsolat állapota"},
};

} // namespace

void Fo::buildWindow()
{
    setObjectName(QStringLiteral("Fo"));
    setFont(windowFontFamily());

    setWindowIcon(QIcon(QStringLiteral(":/zomar/icon.png")));

    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("client"));
    // The client area is fixed at 7725 by 6330 twips; every control below is placed in those
    // units, and fixWindowSize relies on this size not changing.
    m_client->setFixedSize(twipsToPixels(7725), twipsToPixels(6330));
    setCentralWidget(m_client);

    m_kep = new QLabel(m_client);
    m_kep->setObjectName(QStringLiteral("Kep"));
    m_kep->setGeometry(twipsRect(5880, 4680, 1605, 1260));
    m_kep->setToolTip(QStringLiteral("Vezérlés Etherneten Keresztül"));
    m_kep->setPixmap(QPixmap(QStringLiteral(":/zomar/kep.png")));
    m_kep->setScaledContents(true);
    m_kep->setAccessibleName(m_kep->toolTip());

    // The picture and its line lie on the window itself, beneath every other control.
    m_line1 = new LineMark(m_client);
    m_line1->setObjectName(QStringLiteral("Line1"));
    // Dividing by the rule's own factors undoes them, so top comes back as 4680 twips, Kep's
    // design top.
    const KepPlacement design = ResizeRule(7725 / 0.75, 4680 / 0.68);
    // The rule works in twips; LineMark takes parent pixels.
    m_line1->setLine(design.lineFrom / TwipsPerPixel, design.lineTo / TwipsPerPixel);

    for (int c = 0; c < 8; ++c) {
        m_frames[c] = new ChannelFrame(c, m_client);
        // Two rows of four: c % 4 picks the column at 1440-twip steps and c / 4 the row at
        // 3000-twip steps, so frame 5 sits at 1440, 3000.
        m_frames[c]->setGeometry(twipsRect(1440 * (c % 4), 3000 * (c / 4), 1332, 3012));
    }

    m_ciml = new ControllerCombo(m_client);
    m_ciml->setObjectName(QStringLiteral("Ciml"));
    m_ciml->setGeometry(twipsRect(5760, 120, 1812, 288));
    m_ciml->setToolTip(QStringLiteral("Telepített vezérlők"));
    m_ciml->setEditText(QStringLiteral("Ciml"));
    m_ciml->setAccessibleName(m_ciml->toolTip());
    // The editable part gets the same name, so it is announced the same way while it holds the
    // focus.
    m_ciml->lineEdit()->setAccessibleName(m_ciml->toolTip());

    m_kimF = new CaptionFrame(QStringLiteral("Kimenetek 0-7"), m_client);
    m_kimF->setObjectName(QStringLiteral("KimF"));
    m_kimF->setGeometry(twipsRect(5760, 480, 1812, 2292));
    for (int c = 0; c < 8; ++c) {
        m_kiDig[c] = new QCheckBox(QStringLiteral("-"), m_kimF);
        m_kiDig[c]->setObjectName(QStringLiteral("KiDig%1").arg(c));
        // Rows are 240 twips apart inside the frame: output 7 starts at 1920 and ends at 2172,
        // within the frame's 2292-twip height.
        m_kiDig[c]->setGeometry(twipsRect(120, 240 + 240 * c, 1572, 252));
        m_kiDig[c]->setToolTip(QStringLiteral("PORTC %1").arg(c));
        m_kiDig[c]->setAccessibleName(outputAccessibleName(c, m_kiDig[c]->text()));
    }

    m_idoz = new CaptionFrame(QStringLiteral("Frissítés"), m_client);
    m_idoz->setObjectName(QStringLiteral("Idoz"));
    m_idoz->setGeometry(twipsRect(5760, 2760, 1812, 852));
    // Both radio buttons have the same parent, so Qt keeps at most one of them checked.
    m_ora = new QRadioButton(QStringLiteral("Automatikus"), m_idoz);
    m_ora->setObjectName(QStringLiteral("Ora"));
    m_ora->setGeometry(twipsRect(120, 240, 1572, 252));
    m_kezi = new QRadioButton(QStringLiteral("Manuális"), m_idoz);
    m_kezi->setObjectName(QStringLiteral("Kezi"));
    m_kezi->setGeometry(twipsRect(120, 480, 1572, 252));

    m_frissGomb = new QPushButton(QStringLiteral("Frissítés"), m_client);
    m_frissGomb->setObjectName(QStringLiteral("FrissGomb"));
    m_frissGomb->setGeometry(twipsRect(5760, 3720, 1212, 372));
    m_frissGomb->setToolTip(QStringLiteral("Adatok küldése és fogadása"));
    m_frissGomb->setShortcut(Qt::Key_F5); // works only while the button is enabled
    m_lekerd = new QPushButton(QStringLiteral("Bit lekérdezés"), m_client);
    m_lekerd->setObjectName(QStringLiteral("Lekerd"));
    m_lekerd->setGeometry(twipsRect(5760, 4200, 1212, 372));
    m_lekerd->setToolTip(QStringLiteral("Kimenetek lekérdezése"));


    m_status = new QWidget(m_client);
    m_status->setObjectName(QStringLiteral("Status"));
    m_status->setAccessibleName(QStringLiteral("Állapotsor"));
    // Its top plus its height, 6045 + 285, is the client's 6330-twip height, so the bar sits at
    // the bottom.
    m_status->setGeometry(twipsRect(0, 6045, 7725, 285));
    int left = 0;
    for (int i = 0; i < 6; ++i) {
        auto *panel = new QLabel(m_status);
        panel->setObjectName(QStringLiteral("Status%1").arg(i + 1));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setTextFormat(Qt::PlainText); // addresses come from the user
        panel->setToolTip(QString::fromUtf8(Panels[i].toolTip));
        panel->setAccessibleDescription(panel->toolTip());
        panel->setIndent(2);
        const int width = twipsToPixels(Panels[i].width);
        // The last panel takes what is left of the bar.
        panel->setGeometry(left, 0, i == 5 ? m_status->width() - left : width, m_status->height());
        // The first five widths sum to 6320 twips, so on the 7725-twip bar the last panel gets the
        // rest, about 1405 twips in pixels.
        left += width;
        m_panels[i] = panel;
    }

    // Ciml, the outputs, the refresh options and the two buttons come first.
    QWidget *chain[] = {m_ciml, m_kiDig[0], m_kiDig[1], m_kiDig[2], m_kiDig[3], m_kiDig[4], m_kiDig[5],
                        m_kiDig[6], m_kiDig[7], m_ora, m_kezi, m_frissGomb, m_lekerd};
    // Each pass links a widget to the next one, so the 13 widgets need 12 calls.
    for (size_t i = 1; i < std::size(chain); ++i)
        setTabOrder(chain[i - 1], chain[i]);

    // The layout is fixed: no maximize button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
}

// Once the menu bar is there: the window manager gets one size, the client area and the menu bar.
void Fo::fixWindowSize()
{
    adjustSize();
    // The hint covers the menu bar and the fixed client, and fixing the window to it leaves no
    // size to drag to.
    setFixedSize(sizeHint());
}

void Fo::Form_Resize()
{
    const QSize outer = frameGeometry().size();
    // The frame size, title bar and borders included, is turned into twips for the rule.
    const KepPlacement placement = ResizeRule(outer.width() * TwipsPerPixel, outer.height() * TwipsPerPixel);
    // Only the position changes; Kep keeps the size it was given in buildWindow.
    m_kep->move(twipsToPixels(placement.left), twipsToPixels(placement.top));
    m_line1->setLine(placement.lineFrom / TwipsPerPixel, placement.lineTo / TwipsPerPixel);
}

void Fo::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    Form_Resize();
}

void Fo::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Centring happens on the first show only, so a window the user has moved is not pulled back
    // when it is shown again.
    if (!m_centred) {
        m_centred = true;
        if (const QScreen *screen = this->screen())
            move(screen->availableGeometry().center() - frameGeometry().center() + pos());
    }
    // Runs on every show, so Kep follows the frame size the window has once it is shown.
    Form_Resize();
}
