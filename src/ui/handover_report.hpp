#pragma once
// The walk test's handover report: one printable page (or more) the installer leaves with the
// site, as PDF through Qt's own writer.

#include <QByteArray>
#include <QString>

#include "capture/transmitters.hpp"

namespace nira::ui {

struct HandoverDetails {
    QString site;
    QString installer;
    QString port;
    QString list;     // the list's file, or empty
    QString program;  // its name and version
    capture::TimePoint exported{};
};

// The report as HTML: the details, the test's overview (times, how many heard, the link's
// gaps), then its table, the unheard first. Everything given is escaped.
QString handoverHtml(const capture::TransmitterTable& table, const HandoverDetails& details);

// The HTML laid out on A4 pages as a PDF document.
QByteArray handoverPdf(const QString& html, const QString& title);

}  // namespace nira::ui
