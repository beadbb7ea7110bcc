#pragma once
// Start-up figures for the benchmark: with NIRA7_REPORT_FIRST_FRAME set, the program writes when
// its first window was first painted (the steady clock, which a parent process shares) and its
// resident memory then, and ends. Without it, nothing is done.

class QWidget;

namespace nira::ui {

void reportFirstFrameIfAsked(QWidget& window);

}  // namespace nira::ui
