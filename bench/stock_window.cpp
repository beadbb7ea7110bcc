// The analyser's window built from stock Qt controls alone, at the same places and in the same
// fonts, with none of the program behind it: what Qt itself costs for such a window. Between the
// bare window and this one lies Qt's share of the start; above this one, the program's.
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>

#include "ui/first_frame.hpp"
#include "ui/window_look.hpp"

namespace {

template <typename Control>
Control* at(Control* control, QRect where) {
    control->setGeometry(where);
    return control;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setFixedSize(534, 470);
    window.setFont(nira::ui::windowFont(11));
    auto* scroller = new QScrollArea(&window);
    scroller->setGeometry(0, 0, 534, 470);
    scroller->setFrameShape(QFrame::NoFrame);
    auto* client = new QWidget;
    client->setFixedSize(745, 611);
    scroller->setWidget(client);

    auto* port = at(new QGroupBox(client), {8, 0, 521, 81});
    at(new QLabel("Port:", port), {29, 21, 22, 13});
    at(new QComboBox(port), {65, 17, 79, 21})->addItem("/dev/ttyS0");
    at(new QLabel("Rate:", port), {29, 53, 26, 13});
    at(new QComboBox(port), {64, 50, 81, 21})->addItem("4800");
    at(new QPushButton("Open", port), {176, 16, 73, 25});
    at(new QPushButton("Save", port), {176, 48, 73, 25});
    at(new QPushButton("Start", port), {272, 16, 73, 25});
    at(new QPushButton("Stop", port), {272, 48, 73, 25})->setEnabled(false);
    at(new QPushButton(port), {349, 16, 31, 57});
    at(new QPushButton(port), {384, 8, 97, 73});

    auto* last = at(new QGroupBox("Last event in ??:??:??", client), {8, 88, 521, 57});
    at(new QLabel("ST: ??, ID: ??????, DT: ??, D1: ??, XXXX: ????, CS: ??", last),
       {16, 19, 270, 13});
    at(new QLabel("Smart: A0=?, A1=?, A2=?, A3=?, A4=?, A5=?, A6=?, A7=?, D3=?, D2=?, D1=?, D0=?",
                  last),
       {16, 36, 403, 13});

    auto* data = at(new QGroupBox("Data:", client), {8, 144, 521, 321});
    auto* log = at(new QPlainTextEdit(data), {8, 16, 505, 297});
    log->setFont(nira::ui::windowFont(15));
    log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    at(new QLabel("Idle", data), {96, 0, 417, 16})->setAlignment(Qt::AlignRight);

    at(new QPushButton(client), {408, 568, 33, 41});
    at(new QPushButton(client), {488, 568, 41, 41});
    at(new QPushButton(client), {576, 570, 41, 41});
    auto* opened = at(new QGroupBox("Last openly:", client), {400, 480, 345, 73});
    at(new QLabel("Dir:", opened), {8, 24, 40, 13});
    at(new QLabel("File:", opened), {8, 48, 40, 13});

    // The hidden settings memo: a window of its own, never shown.
    auto* memo = at(new QPlainTextEdit(&window), {0, 624, 361, 17});
    memo->setWindowFlags(Qt::Window);
    memo->hide();

    nira::ui::reportFirstFrameIfAsked(window);
    window.show();
    return QApplication::exec();
}
