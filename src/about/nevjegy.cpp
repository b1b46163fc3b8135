/*
 * Builds the about box and keeps its four controls placed by a rule driven by the box's size. The
 * constructor creates the picture, the name label, the web-address label and the OK button, then
 * Form_Load sets the name with the version and records the wanted outer size. On each show,
 * fitOuterSize subtracts the frame, which is only known then, so that the frame-inclusive size
 * matches. The first show also centres the box on its screen. Each show and each resize run
 * Form_Resize, which converts the sizes to twips, asks NevjegyResizeRule for positions and moves
 * the controls back in pixels.
 */
#include "about/nevjegy.h"

#include "widgets/twips.h"
#include "protocol/numbers.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

// The three labels are centred on half the outer width. For an outer width of 8190 twips and a cim
// 3000 twips wide, cim's left is 4095 - 1500 = 2595. OK sits at 4% of the width and 77% of the
// height.
NevjegyPlacement NevjegyResizeRule(double outerWidth, double outerHeight, double kep2Width, double cimWidth,
                                   double zomarWidth)
{
    // Centred on the outer width, frame included.
    const double middle = outerWidth / 2;
    return NevjegyPlacement{
        QPointF(middle - kep2Width / 2, 1),
        QPointF(middle - cimWidth / 2, outerHeight * 0.6),
        QPointF(middle - zomarWidth / 2, outerHeight * 0.7),
        QPointF(outerWidth * 0.04, outerHeight * 0.77),
    };
}

Nevjegy::Nevjegy(QWidget *parent)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("Nevjegy"));
    setWindowTitle(QStringLiteral("Nevjegy"));
    resize(twipsToPixels(8070), twipsToPixels(5145));

    m_kep2 = new QLabel(this);
    m_kep2->setObjectName(QStringLiteral("kep2"));
    m_kep2->setGeometry(twipsRect(0, -120, 8055, 3060));
    m_kep2->setAlignment(Qt::AlignCenter);
    // Falls back to kep.png when kep2's resource does not load.
    QPixmap picture(Kep2Picture);
    if (picture.isNull())
        picture.load(QStringLiteral(":/zomar/kep.png"));
    m_kep2->setPixmap(picture.scaled(m_kep2->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));

    // The labels lie over the picture's lower edge; created later, they are drawn above it.
    m_zomar = new QLabel(QStringLiteral("ZOMar"), this);
    m_zomar->setObjectName(QStringLiteral("Zomar"));
    m_zomar->setAlignment(Qt::AlignCenter);
    QFont serif;
    serif.setFamilies({QStringLiteral("Times New Roman"), QStringLiteral("Liberation Serif"), QStringLiteral("Tinos"),
                       QStringLiteral("Nimbus Roman"), QStringLiteral("DejaVu Serif")});
    serif.setPointSizeF(19.5);
    serif.setItalic(true);
    m_zomar->setFont(serif);

    m_cim = new QLabel(WebAddress, this);
    m_cim->setObjectName(QStringLiteral("cim"));
    m_cim->setAlignment(Qt::AlignCenter);
    QFont sans;
    sans.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans")});
    sans.setPointSizeF(12);
    m_cim->setFont(sans);
    QPalette red = m_cim->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    m_cim->setPalette(red);
    m_cim->adjustSize();

    m_okgomb = new QPushButton(QStringLiteral("OK"), this);
    m_okgomb->setObjectName(QStringLiteral("Okgomb"));
    // Only the size is set here; Form_Resize places the button.
    m_okgomb->resize(twipsToPixels(1332), twipsToPixels(372));
    m_okgomb->setDefault(true);
    m_okgomb->setFocus();
    connect(m_okgomb, &QPushButton::clicked, this, &Nevjegy::Okgomb_Click);

    Form_Load();
}

void Nevjegy::Form_Load()
{
    m_zomar->setText(QStringLiteral("ZOMar V") + VersionNumbersText());
    m_zomar->adjustSize();
    m_outerSize = QSize(twipsToPixels(8190), twipsToPixels(5000));
    fitOuterSize();
}

// The frame is known only once the box is shown; the outer size includes it.
void Nevjegy::fitOuterSize()
{
    // The client size is the wanted outer size minus the frame's extra. Before the box is shown
    // that extra may be zero, so showEvent runs this again.
    setFixedSize(m_outerSize - (frameGeometry().size() - size()));
}

void Nevjegy::Form_Resize()
{
    const QSize outer = frameGeometry().size();
    const NevjegyPlacement placement =
        NevjegyResizeRule(outer.width() * TwipsPerPixel, outer.height() * TwipsPerPixel,
                          m_kep2->width() * TwipsPerPixel, m_cim->width() * TwipsPerPixel,
                          m_zomar->width() * TwipsPerPixel);
    const auto place = [](QWidget *widget, QPointF twips) {
        widget->move(twipsToPixels(twips.x()), twipsToPixels(twips.y()));
    };
    place(m_kep2, placement.kep2);
    place(m_cim, placement.cim);
    place(m_zomar, placement.zomar);
    place(m_okgomb, placement.okgomb);
}

void Nevjegy::Okgomb_Click()
{
    accept();
}

void Nevjegy::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    Form_Resize();
}

void Nevjegy::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    fitOuterSize();
    if (!m_centred) {
        m_centred = true;
        // On the first showing only, shifts the box by the distance between its frame's centre and
        // the centre of the screen's available area.
        if (const QScreen *screen = this->screen())
            move(screen->availableGeometry().center() - frameGeometry().center() + pos());
    }
    // Runs even when fitOuterSize left the size unchanged and so raised no resize event.
    Form_Resize();
}
