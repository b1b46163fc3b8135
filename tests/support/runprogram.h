#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// How a program ended: status -1 when it crashed or outran its time.
struct Run {
    int status = -1;
    QString out;
    QString err;
    qint64 ms = 0;
};

// A program to its end with standard input closed (no terminal) and the event loop running meanwhile,
// so that peers the test plays can answer; killed after timeoutMs.
Run runProgram(const QString &program, const QStringList &arguments, int timeoutMs = 30000,
               const QProcessEnvironment &environment = {});
