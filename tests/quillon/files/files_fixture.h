#pragma once
// A scratch folder per test, and small helpers for the file tests.

#include "qt_print.h"
#include "test_util.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace filestest {

class ScratchTest : public ::testing::Test {
protected:
    QTemporaryDir dir_;
    QString path(const QString& rel) const { return dir_.path() + QLatin1Char('/') + rel; }
    // Every name in the scratch folder tree, relative, sorted.
    QStringList tree() const;
};

// Bytes that deflate like a backup: text rows, zero runs and random blocks. Deterministic.
QByteArray backupLike(qsizetype size, quint32 seed = 7);

// Writes an executable shell script.
void writeScript(const QString& path, const QByteArray& body);

}  // namespace filestest
