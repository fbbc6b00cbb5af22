#pragma once
// The error type of both programs: a number, a description and a source, like the runtime
// errors the procedures report as "description (number)". An error that comes from a library or
// a server may carry an explanation for the person who reads it (what it means, what to check);
// it is then reported first, and the number and the description it explains follow in
// parentheses, never dropped.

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
    const QString& explanation() const { return explanation_; }
    AppError& explain(QString explanation)
    {
        explanation_ = std::move(explanation);
        return *this;
    }

    // The text every error handler reports: description, " (", number, ")"; with an
    // explanation: explanation, " (", number, ": ", description, ")".
    QString text() const
    {
        if (explanation_.isEmpty()) return description_ + QStringLiteral(" (") + QString::number(number_) + QLatin1Char(')');
        return explanation_ + QStringLiteral(" (") + QString::number(number_) + QStringLiteral(": ") + description_ + QLatin1Char(')');
    }

    const char* what() const noexcept override { return what_.c_str(); }

private:
    qint64 number_;
    QString description_;
    QString source_;
    QString explanation_;
    std::string what_;
};

}  // namespace kv
