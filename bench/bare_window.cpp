// The floor a Qt Widgets program stands on: a label in a window, started and shown as the
// analyser is, for analyser-bench's start-up and memory ratios.
#include <QApplication>
#include <QLabel>

#include "ui/first_frame.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel label("A bare window");
    nira::ui::reportFirstFrameIfAsked(label);
    label.show();
    return QApplication::exec();
}
