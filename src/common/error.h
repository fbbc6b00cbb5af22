#pragma once
// The error type of both programs: a number, a description and a source, like the runtime
// errors the procedures report as "description (number)".

#include <QString>
#include <exception>
#include <string>

namespace kv {

class AppError : public std::exception {
public:
    AppError(qint64 number, QString description, QString source = {})
        : number_(number), description_(std::move(description)), source_(std::move(source)),
          what_(description_.toStdString()) {}

    qint64 number() const { return number_; }
    const QString& description() const { return description_; }
    const QString& source() const { return source_; }

    // The text every error handler reports: description, " (", number, ")".
    QString text() const { return description_ + QStringLiteral(" (") + QString::number(number_) + QLatin1Char(')'); }

    const char* what() const noexcept override { return what_.c_str(); }

private:
    qint64 number_;
    QString description_;
    QString source_;
    std::string what_;
};

}  // namespace kv
