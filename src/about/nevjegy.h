#pragma once

#include <QDialog>
#include <QPointF>

class QLabel;
class QPushButton;

// Where the resize rule puts the four controls (left, top in twips of the
// client area), from the box's outer size and the controls' widths in twips.
struct NevjegyPlacement {
    QPointF kep2;
    QPointF cim;
    QPointF zomar;
    QPointF okgomb;
};
NevjegyPlacement NevjegyResizeRule(double outerWidth, double outerHeight, double kep2Width, double cimWidth,
                                   double zomarWidth);

// The about box: picture, product name with version, web address and "OK".
// Built anew for each showing; the constructor runs Form_Load.
class Nevjegy : public QDialog
{
    Q_OBJECT
public:
    // The about picture; Kep's picture stands in while the resource is missing.
    static inline const QString Kep2Picture = QStringLiteral(":/zomar/kep2.png");
    static inline const QString WebAddress = QStringLiteral("www.zomar.example.org");

    explicit Nevjegy(QWidget *parent = nullptr);

    void Form_Load();
    void Form_Resize();
    void Okgomb_Click();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void fitOuterSize();

    QSize m_outerSize;
    QLabel *m_kep2 = nullptr;
    QLabel *m_zomar = nullptr;
    QLabel *m_cim = nullptr;
    QPushButton *m_okgomb = nullptr;
    bool m_centred = false;
};
