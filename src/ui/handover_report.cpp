/*
 * Builds the walk test's handover report, then renders it. handoverHtml makes an HTML page of
 * escaped detail fields, the table's walk overview as paragraphs, and one row per transmitter in
 * walkReportOrder. handoverPdf lays that HTML out with QTextDocument on A4 pages with 15 mm
 * margins, through a QPdfWriter writing into an in-memory buffer.
 */
#include "ui/handover_report.hpp"

#include <QBuffer>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

namespace nira::ui {

namespace {

QString escaped(const std::string& utf8) {
    return QString::fromStdString(utf8).toHtmlEscaped();
}

QString lines(const std::string& text) {
    QString out;
    // Empty lines are skipped, and each remaining line becomes its own escaped paragraph.
    for (const QString& line : QString::fromStdString(text).split('\n', Qt::SkipEmptyParts)) {
        out += "<p>" + line.toHtmlEscaped() + "</p>";
    }
    return out;
}

}  // namespace

QString handoverHtml(const capture::TransmitterTable& table, const HandoverDetails& details) {
    const auto field = [](const char* name, const QString& value) {
        // An empty value shows as an em dash so the cell is never blank.
        return QString("<tr><td><b>") + name + "</b></td><td>" +
               (value.isEmpty() ? QString("—") : value.toHtmlEscaped()) + "</td></tr>";
    };
    QString html = "<html><body><h2>Walk test handover report</h2><table cellpadding=\"2\">" +
                   field("Site", details.site) + field("Installer", details.installer) +
                   field("Date", QString::fromStdString(capture::isoLocalTime(details.exported))) +
                   field("Port", details.port) + field("Transmitter list", details.list) +
                   field("Program", details.program) + "</table>" +
                   lines(table.walkOverview(details.exported));
    html +=
        "<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\" width=\"100%\"><tr><th>ID</th>"
        "<th>Smart pins</th><th>Name</th><th>Walk test</th><th>First heard</th><th>Messages</th>"
        "</tr>";
    for (const capture::Transmitter* t : table.walkReportOrder()) {
        const bool heard = t->walkMessages > 0;
        // "not expected" takes precedence over having been heard; an expected transmitter with no
        // messages is shown in bold.
        const QString state = !t->walkExpected ? "not expected"
                              : heard          ? "heard"
                                               : "<b>not heard</b>";
        html += "<tr><td>" + escaped(capture::idText(t->id)) + "</td><td>" +
                escaped(capture::smartLetters(t->id)) + "</td><td>" + escaped(t->name) +
                "</td><td>" + state + "</td><td>" +
                (heard ? escaped(capture::clockTime(t->walkHeard)) : QString()) + "</td><td>" +
                QString::number(t->walkMessages) + "</td></tr>";
    }
    return html + "</table></body></html>";
}

QByteArray handoverPdf(const QString& html, const QString& title) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
        writer.setTitle(title);
        QTextDocument document;
        document.setHtml(html);
        // The writer's scope ends before bytes is returned, so the document is finished into the
        // buffer first.
        document.print(&writer);
    }
    return bytes;
}

}  // namespace nira::ui
