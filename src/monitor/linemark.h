#pragma once

#include <QPointF>
#include <QWidget>

// Line1: a red line five pixels wide from one point to another, drawn over
// what lies beneath it. Points are in the parent's pixels.
class LineMark : public QWidget
{
    Q_OBJECT
public:
    static constexpr int PenWidth = 5;

    explicit LineMark(QWidget *parent = nullptr);
    void setLine(QPointF from, QPointF to);
    QPointF from() const { return m_from; }
    QPointF to() const { return m_to; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointF m_from;
    QPointF m_to;
};
