// The main window headless: its controls, states, Start and Stop, shortcuts and launches.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <utility>

#include <QAccessible>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>

#include "platform/desktop.hpp"
#include "ui/form_help.hpp"
#include "ui/log_view.hpp"
#include "ui/main_form.hpp"
#include "ui/png_button.hpp"
#include "ui/window_look.hpp"
#include "ui_support.hpp"

namespace nira::ui {
namespace {

using nira::testing::kMissingPort;
using nira::testing::Launch;
using nira::testing::RecordingDesktop;
using nira::testing::runFor;
using nira::testing::TestPort;
using nira::testing::TestRegistry;
using nira::testing::waitUntil;

// Each test gets a fresh, shown main window over a registry that lists the two test ports. The
// window has the help window attached. The desktop recorder catches its beeps, messages and
// launches, so tests compare those lists instead of seeing real effects.
class MainFormTest : public ::testing::Test {
  protected:
    // The registry is initialised from the two ports' paths. This works only because pty and
    // otherPty are declared before registry, so both ports exist when this initializer runs.
    MainFormTest() : registry({pty.path(), otherPty.path()}) {}

    // The form reads its port list through registry.api() and opens ports through the system
    // serial API. It is made the active window so key clicks reach it, and the 10 ms of event loop
    // lets showing and the first focus settle.
    void SetUp() override {
        form = std::make_unique<TMainForm>(platform::systemSerialApi(), registry.api());
        form->show();
        help = std::make_unique<TFormHelp>();
        form->SetFormHelp(help.get());
        QApplication::setActiveWindow(form.get());
        runFor(std::chrono::milliseconds(10));
        // Beeps made while the window comes up are dropped, so every beep list a test checks
        // starts with that test's own actions.
        desktop.beeps.clear();
    }
    // The help window is released before the form it was attached to. The ports and registry are
    // fixture members, so they outlive both windows.
    void TearDown() override {
        help.reset();
        form.reset();
    }

    // Looks a child up by object name. An unknown name is a non-fatal failure that names it, and
    // the test goes on.
    template <typename T = QWidget>
    T* control(const char* name) const {
        T* found = form->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Every shortcut key is sent to the log control, the widget that has focus after SetUp.
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(control("sMemoOpis"), k, modifiers);
    }
    // The listening state is read off the two buttons. Only Start disabled together with Stop
    // enabled counts as running; any other mix reads as idle.
    bool running() const {
        return !control("ButtonStart")->isEnabled() && control("ButtonStop")->isEnabled();
    }
    // Matches on the exact text. An unlisted path gives findText -1, and setCurrentIndex(-1)
    // leaves no port chosen.
    void choosePort(const std::string& path) {
        auto* ports = control<QComboBox>("cbPort");
        ports->setCurrentIndex(ports->findText(QString::fromStdString(path)));
    }

    TestPort pty;
    TestPort otherPty;
    TestRegistry registry;
    // Holds what the form asked of the desktop, in order: beep values, message texts and launches.
    RecordingDesktop desktop;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<TFormHelp> help;
};

// Positions are pinned exactly. Several rectangles lie beyond the 534x470 window (sGroupBox2
// starts at y 480, PNGButton1 at x 576), which the scroller checks below account for.
TEST_F(MainFormTest, ControlsStandWhereTheWindowPutsThem) {
    EXPECT_EQ(form->windowTitle(), "NIRA-7: PowerCode CodeSecure Analyse (v.0.3)");
    EXPECT_EQ(form->size(), QSize(534, 470));
    const struct {
        const char* name;
        QRect where;
    } table[] = {
        {"sGroupBox4", {8, 0, 521, 81}},        {"cbPort", {65, 17, 79, 21}},
        {"cbBaudRate", {64, 50, 81, 21}},       {"ButtonOpen", {176, 16, 73, 25}},
        {"ButtonSave", {176, 48, 73, 25}},      {"ButtonStart", {272, 16, 73, 25}},
        {"ButtonStop", {272, 48, 73, 25}},      {"PNGButton6", {384, 8, 97, 73}},
        {"sGroupBox_LastEv", {8, 88, 521, 57}}, {"sGroupBox1", {8, 144, 521, 321}},
        {"sMemoOpis", {8, 16, 505, 297}},       {"PNGButtonCalc", {408, 568, 33, 41}},
        {"PNGButton3", {488, 568, 41, 41}},     {"PNGButton1", {576, 570, 41, 41}},
        {"sGroupBox2", {400, 480, 345, 73}},    {"MemoTunes", {0, 624, 361, 17}},
    };
    for (const auto& c : table) {
        // geometry() is relative to the parent widget, so sMemoOpis at 8,16 is its place inside
        // its parent, not in the window.
        EXPECT_EQ(control(c.name)->geometry(), c.where) << c.name;
    }
    // Labels start where the window puts them and grow with their text.
    for (const auto& [name, topLeft] :
         {std::pair{"Label1", QPoint(29, 21)}, std::pair{"Label2", QPoint(29, 53)},
          std::pair{"sLabel_LabEvent", QPoint(16, 19)}, std::pair{"sLabel_Smart", QPoint(16, 36)},
          std::pair{"sLabelDirect", QPoint(8, 24)}, std::pair{"sLabelFileName", QPoint(8, 48)}}) {
        // Only the top-left corner is compared, because a label's size follows its text.
        EXPECT_EQ(control(name)->pos(), topLeft) << name;
    }
    EXPECT_EQ(control<QGroupBox>("sGroupBox_LastEv")->title(), "Last event in ??:??:??");
    EXPECT_EQ(control<QLabel>("sLabel_LabEvent")->text(),
              "ST: ??, ID: ??????, DT: ??, D1: ??, XXXX: ????, CS: ??");
    EXPECT_EQ(control<QLabel>("sLabelDirect")->text(), "Dir:");
    EXPECT_EQ(control<QLabel>("sLabelFileName")->text(), "File:");
    // Tooltips are compared verbatim, in the language the window uses.
    EXPECT_EQ(control("sMemoOpis")->toolTip(), "Для очистки - ESC");
    EXPECT_EQ(control("PNGButton1")->toolTip(), "Сайт \"Дельтакор\"");
    EXPECT_EQ(control("Label1")->toolTip(), "Device manager");
    EXPECT_EQ(control("Label2")->toolTip(), "Device Manager");
    // MemoTunes exists as a child but is never shown.
    EXPECT_FALSE(control("MemoTunes")->isVisible());

    // The lower strip is reached by scrolling.
    auto* scroller = form->findChild<QScrollArea*>("scroller");
    // The 745x611 content is larger than the 534x470 window in both directions, so both scroll
    // bars get a positive maximum. sGroupBox2's corner, mapped into the viewport, falls outside
    // its rectangle.
    EXPECT_EQ(scroller->widget()->size(), QSize(745, 611));
    EXPECT_GT(scroller->verticalScrollBar()->maximum(), 0);
    EXPECT_GT(scroller->horizontalScrollBar()->maximum(), 0);
    EXPECT_FALSE(scroller->viewport()->rect().contains(
        control("sGroupBox2")->mapTo(scroller->viewport(), QPoint(0, 0))));

    // The items are joined into one comma-separated string, so a missing, extra or reordered speed
    // shows up in a single failure message.
    auto* speeds = control<QComboBox>("cbBaudRate");
    QStringList items;
    for (int i = 0; i < speeds->count(); ++i) {
        items << speeds->itemText(i);
    }
    EXPECT_EQ(items.join(","),
              "110,300,600,1200,2400,4800,9600,14400,19200,38400,56000,57600,"
              "115200,128000,256000");
}

TEST_F(MainFormTest, FirstStartIsIdleWithTheLogFocused) {
    auto* ports = control<QComboBox>("cbPort");
    EXPECT_EQ(ports->count(), 2);
    EXPECT_EQ(ports->currentIndex(), 0);
    // 4800 is the sixth item, index 5.
    EXPECT_EQ(control<QComboBox>("cbBaudRate")->currentText(), "4800");
    EXPECT_FALSE(control("ButtonStop")->isEnabled());
    for (const char* name : {"ButtonOpen", "ButtonSave", "ButtonStart", "cbPort", "cbBaudRate"}) {
        EXPECT_TRUE(control(name)->isEnabled()) << name;
    }
    EXPECT_EQ(QApplication::focusWidget(), control("sMemoOpis"));
    EXPECT_TRUE(control<LogView>("sMemoOpis")->toPlainText().isEmpty());

    // Tab stops: the log, the port list, Open, Save, Start, (Stop when enabled), the speeds.
    std::vector<std::string> order;
    // Six Tab presses from the log record where focus lands. Stop is disabled while idle and takes
    // no focus, so the walk goes straight from Start to the speed list.
    QWidget* w = control("sMemoOpis");
    for (int i = 0; i < 6; ++i) {
        order.push_back(w->objectName().toStdString());
        QTest::keyClick(w, Qt::Key_Tab);
        w = QApplication::focusWidget();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"sMemoOpis", "cbPort", "ButtonOpen", "ButtonSave",
                                               "ButtonStart", "cbBaudRate"}));
}

TEST_F(MainFormTest, StartAndStopSwitchTheStatesWithTheirBeeps) {
    NIRA_NEEDS_PSEUDO_TERMINAL();
    choosePort(otherPty.path());
    // Index 12 in the speed list is 115200 (110 is 0, 4800 is 5, 57600 is 11), which the BaudRate
    // check below expects.
    control<QComboBox>("cbBaudRate")->setCurrentIndex(12);
    QTest::mouseClick(control("ButtonStart"), Qt::LeftButton);
    EXPECT_TRUE(running());
    // Start gives exactly one beep. The value is compared as it stands.
    EXPECT_EQ(desktop.beeps, std::vector<unsigned>{0x20});
    // The port is taken from the list's current text, so the second test port is the one in use.
    EXPECT_EQ(form->BComPort1.Port(), otherPty.path());
    EXPECT_EQ(form->BComPort1.BaudRate(), serial::br115200);
    for (const char* name : {"ButtonOpen", "ButtonSave", "cbPort", "cbBaudRate"}) {
        EXPECT_FALSE(control(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(form->BComPort1.IsOpen());

    QTest::mouseClick(control("ButtonStop"), Qt::LeftButton);
    EXPECT_FALSE(running());
    EXPECT_FALSE(control("ButtonStop")->isEnabled());
    EXPECT_FALSE(form->BComPort1.IsOpen());
    // Stop appends its own beep after Start's. An empty message list means neither step reported
    // an error.
    EXPECT_EQ(desktop.beeps, (std::vector<unsigned>{0x20, 0x30}));
    EXPECT_TRUE(desktop.messages.empty());
}

TEST_F(MainFormTest, StartOnAMissingPortShowsTheMessageAndStaysIdle) {
    // The name is listed both in the registry and in the combo box, but no device stands behind
    // it, so only the open itself fails.
    registry.add(kMissingPort);
    auto* ports = control<QComboBox>("cbPort");
    ports->addItem(kMissingPort);
    ports->setCurrentIndex(ports->count() - 1);
    QTest::mouseClick(control("ButtonStart"), Qt::LeftButton);
    EXPECT_FALSE(running());
    EXPECT_TRUE(desktop.beeps.empty());
    ASSERT_EQ(desktop.messages.size(), 1U);
    // The text is the EComPort message for cmNoSuchPort followed by a full stop. No beep is made,
    // and the buttons stay in the idle state.
    EXPECT_EQ(desktop.messages[0],
              std::string(serial::EComPort::Message(serial::cmNoSuchPort)) + ".");
    EXPECT_TRUE(control("ButtonStart")->isEnabled());
}

TEST_F(MainFormTest, ShortcutsStartAndStopWithCtrlAmongAnyModifiers) {
    NIRA_NEEDS_PSEUDO_TERMINAL();
    const struct {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool runningAfter;
    } steps[] = {
        {"1 alone does nothing", Qt::Key_1, Qt::NoModifier, false},
        {"Ctrl+1 starts", Qt::Key_1, Qt::ControlModifier, true},
        {"Ctrl+0 stops", Qt::Key_0, Qt::ControlModifier, false},
        {"Ctrl+keypad 1 starts", Qt::Key_1, Qt::ControlModifier | Qt::KeypadModifier, true},
        {"Ctrl+Alt+keypad 0 stops", Qt::Key_0,
         Qt::ControlModifier | Qt::AltModifier | Qt::KeypadModifier, false},
        {"Ctrl+0 while idle does nothing", Qt::Key_0, Qt::ControlModifier, false},
    };
    for (const auto& step : steps) {
        key(step.key, step.modifiers);
        EXPECT_EQ(running(), step.runningAfter) << step.what;
    }
    // Two starts and two stops give four beeps, alternating, because the rows that do nothing add
    // none.
    EXPECT_EQ(desktop.beeps, (std::vector<unsigned>{0x20, 0x30, 0x20, 0x30}));
}

// With Shift held the digit row gives its symbols on X11; the shortcut goes by the key.
TEST_F(MainFormTest, DigitShortcutsWorkWithShiftAndOnAnyLayout) {
    NIRA_NEEDS_PSEUDO_TERMINAL();
    const struct {
        const char* what;
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 keyCode;
        bool runningAfter;
    } steps[] = {
        {"Ctrl+Shift+1 starts", Qt::Key_Exclam, Qt::ControlModifier | Qt::ShiftModifier, 10, true},
        {"Ctrl+Shift+0 stops", Qt::Key_ParenRight, Qt::ControlModifier | Qt::ShiftModifier, 19,
         false},
        {"AZERTY's 1 key (&) starts", Qt::Key_Ampersand, Qt::ControlModifier, 10, true},
        {"AZERTY's 0 key (a-grave) stops", Qt::Key_Agrave, Qt::ControlModifier, 19, false},
        {"! without Ctrl does nothing", Qt::Key_Exclam, Qt::ShiftModifier, 10, false},
    };
    QWidget* target = control("sMemoOpis");
    for (const auto& step : steps) {
        // The event is built directly so the native scan code can be set. Only the press is sent,
        // and the state is read straight after it.
        QKeyEvent down(QEvent::KeyPress, step.key, step.modifiers, step.keyCode, 0, 0, "");
        QApplication::sendEvent(target, &down);
        EXPECT_EQ(running(), step.runningAfter) << step.what;
    }
}

TEST_F(MainFormTest, EnterPressesTheFocusedButtonAndDoubleClicksOnLabelsClickOnce) {
    NIRA_NEEDS_PSEUDO_TERMINAL();
    choosePort(pty.path());
    auto* start = control<QPushButton>("ButtonStart");
    start->setFocus();
    QTest::keyClick(start, Qt::Key_Return);
    EXPECT_TRUE(running()) << "Enter on Start";
    auto* stop = control<QPushButton>("ButtonStop");
    stop->setFocus();
    // A keypad Enter arrives as Key_Enter with KeypadModifier. Both Enter keys must press the
    // focused button.
    QTest::keyClick(stop, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_FALSE(running()) << "keypad Enter on Stop";

    // A double click on "Port:" opens the device manager once.
    desktop.launches.clear();
    QWidget* label = control("Label1");
    // The double click is sent to the top-level window handle at a point mapped from the label's
    // (5,5). It therefore travels the normal path through the window to the label.
    QTest::mouseDClick(label->window()->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                       label->mapTo(label->window(), QPoint(5, 5)));
    // A double click brings press, release and double-click events. Exactly one launch must result
    // from them all.
    EXPECT_EQ(desktop.launches.size(), 1U);
}

TEST_F(MainFormTest, EscEmptiesTheLogWithoutAChangeReport) {
    form->AppendLogLine("first");
    form->AppendLogLine("second");
    auto* log = control<LogView>("sMemoOpis");
    int changes = 0;
    // Counts every textChanged the log emits, so an emptying that reports a change would show up
    // as a nonzero count.
    QObject::connect(log, &LogView::textChanged, [&] { ++changes; });
    for (auto modifiers : {Qt::KeyboardModifiers(Qt::NoModifier),
                           Qt::KeyboardModifiers(Qt::ShiftModifier | Qt::ControlModifier)}) {
        form->AppendLogLine("again");
        changes = 0;
        // Esc is sent to the speed list, not the log, and with and without Shift+Ctrl. The log
        // must empty wherever focus is, with no textChanged emitted and no beep.
        QTest::keyClick(control("cbBaudRate"), Qt::Key_Escape, modifiers);
        EXPECT_TRUE(log->toPlainText().isEmpty());
        EXPECT_EQ(changes, 0);
    }
    EXPECT_TRUE(desktop.beeps.empty());
}

TEST_F(MainFormTest, LogLinesFollowTheAppendRule) {
    auto* log = control<LogView>("sMemoOpis");
    form->AppendLogLine("one");
    // Each appended line ends in a CR LF pair while the text ends in a break.
    EXPECT_EQ(form->LogText(), "one\r\n");
    form->AppendLogLine("two");
    EXPECT_EQ(form->LogText(), "one\r\ntwo\r\n");
    // Typed text without a line break at the end: the next line comes after a break.
    QTest::keyClicks(log, "typed");
    form->AppendLogLine("three");
    // Typing left "typed" without a break. The form therefore put a break before "three" and none
    // after it: "…two\r\ntyped\r\nthree".
    EXPECT_EQ(form->LogText(), "one\r\ntwo\r\ntyped\r\nthree");
    // Enter starts no new line in the log.
    QTest::keyClick(log, Qt::Key_Return);
    // Return typed into the log leaves the text exactly as it was.
    EXPECT_EQ(form->LogText(), "one\r\ntwo\r\ntyped\r\nthree");
}

TEST_F(MainFormTest, AboutByF1WithoutBeepAndByItsButtonWithOne) {
    // Shift+F1 still opens the help window, and the key route makes no beep.
    key(Qt::Key_F1, Qt::ShiftModifier);
    EXPECT_TRUE(help->isVisible());
    EXPECT_TRUE(desktop.beeps.empty());
    help->hide();

    QTest::mouseClick(control("PNGButton6"), Qt::LeftButton);
    EXPECT_TRUE(help->isVisible());
    // The button route makes one beep. The help window is listed once among the top-level widgets,
    // so it is reused rather than made again.
    EXPECT_EQ(desktop.beeps, std::vector<unsigned>{0x40});
    EXPECT_EQ(QApplication::topLevelWidgets().count(help.get()), 1);
}

TEST_F(MainFormTest, LaunchesBeepFirstAndGoToTheirTargets) {
    // Six clicks go to the launch controls. PNGButton3 and a right click on Label1 are included,
    // and the expected list holds only four launches.
    QTest::mouseClick(control("PNGButtonCalc"), Qt::LeftButton);
    QTest::mouseClick(control("Label1"), Qt::LeftButton);
    QTest::mouseClick(control("Label2"), Qt::LeftButton);
    QTest::mouseClick(control("PNGButton1"), Qt::LeftButton);
    QTest::mouseClick(control("PNGButton3"), Qt::LeftButton);  // "Additionally": nothing
    QTest::mouseClick(control("Label1"), Qt::RightButton);
    // Each launch is a verb, a target and a number, compared in order. Both labels start the same
    // target.
    EXPECT_EQ(desktop.launches, (std::vector<Launch>{{"open", "calc", 1},
                                                     {"open", "devmgmt.msc", 1},
                                                     {"open", "devmgmt.msc", 1},
                                                     {"", kMakerWebAddress, 5}}));
    // Six clicks give four beeps, all of one value.
    EXPECT_EQ(desktop.beeps, (std::vector<unsigned>(4, 0x40)));
}

// Plays the device end of the port (on Windows the COM round trip of the program does).
#ifndef _WIN32
TEST_F(MainFormTest, DeviceEndVanishingWhileListeningIsReported) {
    {
        // The pair exists only inside this block. Its destruction at the closing brace removes the
        // device end while the form is listening on it.
        nira::testing::PtyPair shortLived;
        registry.add(shortLived.path());
        auto* ports = control<QComboBox>("cbPort");
        ports->addItem(QString::fromStdString(shortLived.path()));
        ports->setCurrentIndex(ports->count() - 1);
        // Listening is started by the shortcut so focus stays in the log for the later focus
        // check.
        key(Qt::Key_1, Qt::ControlModifier);
        ASSERT_TRUE(running());
    }
    // Told in the window's own box, which does not hold up the window: inside it (no window of
    // its own for the window system to make and map), and the keyboard stays where it was.
    auto* box = form->findChild<QMessageBox*>("LossBox");
    // Focus is recorded before the wait, so the check below shows that the box took no focus when
    // it appeared.
    QWidget* typingIn = QApplication::focusWidget();
    ASSERT_TRUE(waitUntil([&] { return box->isVisible(); }));
    // The box is a child inside the form, not a window of its own, and it has a valid geometry
    // once shown.
    EXPECT_FALSE(box->isWindow());
    EXPECT_EQ(box->window(), form.get());
    EXPECT_EQ(QApplication::focusWidget(), typingIn);
    EXPECT_TRUE(box->geometry().isValid());
    // The loss does not change the button state, and the log stays usable while the box is up.
    EXPECT_TRUE(running()) << "the state stays until Stop";
    EXPECT_TRUE(control("sMemoOpis")->isEnabled());
    // The event loop runs 50 ms more before the text is read, so any later update to the text has
    // time to land.
    runFor(std::chrono::milliseconds(50));
    EXPECT_NE(box->text().indexOf("is gone"), -1) << box->text().toStdString();
    // The loss is reported only in the box, never through the desktop message list.
    EXPECT_TRUE(desktop.messages.empty());

    // Stop lets the vanished port go without a word; Start works again on a port that is there.
    key(Qt::Key_0, Qt::ControlModifier);
    EXPECT_FALSE(running());
    EXPECT_FALSE(box->isVisible());
    EXPECT_FALSE(form->BComPort1.IsOpen());
    choosePort(pty.path());
    key(Qt::Key_1, Qt::ControlModifier);
    EXPECT_TRUE(running());
    // Bytes sent from the device end of the new port must be answered with "<" within a 50 ms
    // read. This proves the form is listening again after the loss.
    ASSERT_TRUE(pty.send(std::string(">\x01\xFE", 3)));
    EXPECT_TRUE(waitUntil([&] { return pty.receive(50) == "<"; })) << "listening again";
    EXPECT_TRUE(desktop.messages.empty());
    key(Qt::Key_0, Qt::ControlModifier);
}
#endif

#ifndef _WIN32
// The chosen name is a link here, as /dev/ttyUSB0 is a node the kernel gives back.
TEST_F(MainFormTest, ListeningGoesOnByItselfWhenThePulledDeviceIsBack) {
    // A link named ttyUSB0 inside the registry directory points at the first pair. The form is
    // given the link's name, not the pair's own path.
    const std::filesystem::path name = registry.dir() / "ttyUSB0";
    auto first = std::make_unique<nira::testing::PtyPair>();
    std::filesystem::create_symlink(first->path(), name);
    registry.add(name.string());
    auto* ports = control<QComboBox>("cbPort");
    ports->addItem(QString::fromStdString(name.string()));
    ports->setCurrentIndex(ports->count() - 1);
    key(Qt::Key_1, Qt::ControlModifier);
    ASSERT_TRUE(running());

    // Destroying the first pair leaves the link pointing at nothing, and the box must say
    // listening resumes by itself.
    first.reset();
    auto* box = form->findChild<QMessageBox*>("LossBox");
    ASSERT_TRUE(waitUntil([&] { return box->isVisible(); }));
    EXPECT_NE(box->text().indexOf("resumes by itself"), -1) << box->text().toStdString();
    nira::testing::PtyPair second;
    std::filesystem::remove(name);
    // The link is replaced to point at a new pair under the same name. The form has up to five
    // seconds to notice, reopen it and clear DeviceLost without any key.
    std::filesystem::create_symlink(second.path(), name);
    ASSERT_TRUE(waitUntil([&] { return !form->BComPort1.DeviceLost(); }, std::chrono::seconds(5)))
        << "not listening again";
    EXPECT_TRUE(running());
    ASSERT_TRUE(second.send(std::string(">\x01\xFE", 3)));
    EXPECT_TRUE(waitUntil([&] { return second.receive(50) == "<"; }));
    // After listening resumes, the box must close on its own and no desktop message is made.
    EXPECT_FALSE(box->isVisible()) << "the box did not close itself";
    EXPECT_TRUE(desktop.messages.empty());
    key(Qt::Key_0, Qt::ControlModifier);
    EXPECT_FALSE(running());
    EXPECT_FALSE(form->BComPort1.IsOpen());
}
#endif

// A stream of lines shares its paints (at most ten a second), and a line after a quiet spell is
// painted at once; every line is in the log either way.
TEST_F(MainFormTest, AStreamOfLinesSharesItsPaintsAndALoneLineIsPaintedAtOnce) {
    auto* log = control<LogView>("sMemoOpis");
    // 300 ms of quiet come first, so this line counts as the first after a quiet spell.
    runFor(std::chrono::milliseconds(300));
    // Counts the paint events that reach the log's viewport from here on.
    nira::testing::PaintCount paints(log->viewport());
    form->AppendLogLine(QString("the first after a quiet spell"));
    // 30 ms is enough for a line painted at once, far less than the throttle interval.
    runFor(std::chrono::milliseconds(30));
    EXPECT_GE(paints.count, 1) << "not painted at once";

    runFor(std::chrono::milliseconds(300));
    paints.count = 0;
    QElapsedTimer stream;
    stream.start();
    // Thirty lines about 10 ms apart make a stream of roughly 300 ms.
    constexpr int kLines = 30;
    for (int i = 0; i < kLines; ++i) {
        form->AppendLogLine(QString("line %1").arg(i));
        runFor(std::chrono::milliseconds(10));
    }
    const qint64 elapsed = stream.elapsed();
    // 250 ms after the stream lets a deferred paint of the last lines land before counting.
    runFor(std::chrono::milliseconds(250));
    EXPECT_GE(paints.count, 1);
    // The bound is one paint per 100 ms of stream plus three. For example, 320 ms gives 3 + 3 = 6
    // at most, while painting at each line would give about 30.
    EXPECT_LE(paints.count, elapsed / 100 + 3) << "painted at each line: " << paints.count;
    EXPECT_NE(form->LogText().find("line 29"), std::string::npos);
}

TEST_F(MainFormTest, TheLogFollowsNewLinesUnlessTheOperatorLooksElsewhere) {
    auto* log = control<LogView>("sMemoOpis");
    QScrollBar* bar = log->verticalScrollBar();
    // The last line with text: the one before the empty line the last break leaves.
    const auto lastLineVisible = [&] {
        return !log->lineRect(static_cast<std::size_t>(log->blockCount() - 2)).isEmpty();
    };
    for (int i = 0; i < 200; ++i) {
        form->AppendLogLine(("line " + std::to_string(i)).c_str());
    }
    QApplication::processEvents();
    // With the view at the bottom, appended lines keep the bar at its maximum.
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(lastLineVisible());

    // Scrolled to the top with a selection: new lines move neither.
    bar->setValue(0);
    log->setSelection({3, 0}, {3, 6});
    for (int i = 0; i < 10; ++i) {
        form->AppendLogLine("more");
    }
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(log->positionAt(QPoint(2, 2)).line, 0U) << "first line at the top";
    EXPECT_EQ(log->selectedText(), "line 3");

    // Back at the bottom (Ctrl+End), the view follows again.
    QTest::keyClick(log, Qt::Key_End, Qt::ControlModifier);
    form->AppendLogLine("newest");
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(lastLineVisible());
    // lineCount() - 2 skips the empty last line, so the newest text line is "newest".
    EXPECT_EQ(log->lines().line(log->lines().lineCount() - 2), "newest");
}

TEST_F(MainFormTest, APortNamedOnTheCommandLineIsChosenOrTheOperatorIsTold) {
    auto* ports = control<QComboBox>("cbPort");
    // A listed path is chosen silently.
    form->ChoosePort(QString::fromStdString(otherPty.path()));
    EXPECT_EQ(ports->currentText().toStdString(), otherPty.path());
    EXPECT_TRUE(desktop.messages.empty());
    // An unlisted path keeps the previous choice and gives one message that quotes the path.
    form->ChoosePort("/dev/nira7-not-listed");
    EXPECT_EQ(ports->currentText().toStdString(), otherPty.path()) << "the choice stays";
    ASSERT_EQ(desktop.messages.size(), 1U);
    EXPECT_EQ(desktop.messages[0],
              "No port \"/dev/nira7-not-listed\" is in the Port list; choose one there.");
}

TEST_F(MainFormTest, ThePortListIsAskedAgainWhenItDropsDownWhileIdle) {
    auto* ports = control<QComboBox>("cbPort");
    choosePort(otherPty.path());
    TestPort pluggedLater;
    registry.add(pluggedLater.path());
    // A port added to the registry after the window was made is not in the list until the list is
    // asked again.
    ASSERT_EQ(ports->findText(QString::fromStdString(pluggedLater.path())), -1);
    // Opening the popup asks the registry again. The previous choice is found again by its text,
    // not by its index.
    ports->showPopup();
    ports->hidePopup();
    EXPECT_NE(ports->findText(QString::fromStdString(pluggedLater.path())), -1);
    EXPECT_EQ(ports->currentText().toStdString(), otherPty.path()) << "the choice stays by name";

    // While listening the list stays as it is.
    NIRA_NEEDS_PSEUDO_TERMINAL();
    key(Qt::Key_1, Qt::ControlModifier);
    ASSERT_TRUE(running());
    TestPort pluggedLatest;
    registry.add(pluggedLatest.path());
    // Even an explicit refresh leaves the list unchanged while listening.
    form->RefreshPorts();
    EXPECT_EQ(ports->findText(QString::fromStdString(pluggedLatest.path())), -1);
    key(Qt::Key_0, Qt::ControlModifier);
}

}  // namespace
}  // namespace nira::ui

namespace nira::ui {
namespace {

// The captions' contrast in a light and a dark scheme, the scheme set before the window is made
// and while it is up: every enabled button's text on its face, every label's and group title's
// on the window, at least 4.5:1. Colours, not pixels: fonts and antialiasing differ by machine.
TEST(WindowColours, EveryCaptionIsReadableInALightAndADarkScheme) {
    // The application palette is saved here and restored at the end, so later tests run under the
    // palette they started with.
    const QPalette before = QApplication::palette();
    // As dark schemes are made: the shades derived from a dark face, light text.
    QPalette dark(QColor(53, 53, 53), QColor(53, 53, 53));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(42, 42, 42));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::Button, QColor(53, 53, 53));
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, Qt::black);
    // The style's standard palette serves as the light scheme.
    const QPalette light = QApplication::style()->standardPalette();
    const struct {
        const char* name;
        QPalette scheme;
        bool whileUp;
    } schemes[] = {
        {"light", light, false}, {"dark", dark, false}, {"dark, switched to", dark, true}};
    RecordingDesktop desktop;  // a failure's box would wait for a click
    TestRegistry registry({"COM7"});
    for (const auto& s : schemes) {
        QApplication::setPalette(s.whileUp ? light : s.scheme);
        // A new form per scheme is made on the stack and destroyed at the end of each pass.
        TMainForm form(platform::systemSerialApi(), registry.api());
        if (s.whileUp) {
            QApplication::setPalette(s.scheme);
        }
        for (auto* button : form.findChildren<QPushButton*>()) {
            // Each button is enabled before its colours are read, so the enabled-state ButtonText
            // and Button colours of every button are compared, including those the form keeps
            // disabled.
            button->setEnabled(true);
            const QPalette p = button->palette();
            // The ratio must reach kReadableContrast. The failure message names the scheme and the
            // button's caption.
            EXPECT_GE(contrastRatio(p.color(QPalette::Active, QPalette::ButtonText),
                                    p.color(QPalette::Active, QPalette::Button)),
                      kReadableContrast)
                << s.name << ": " << button->text().toStdString();
        }
        for (auto* label : form.findChildren<QLabel*>()) {
            const QPalette p = label->palette();
            EXPECT_GE(contrastRatio(p.color(QPalette::Active, QPalette::WindowText),
                                    p.color(QPalette::Active, QPalette::Window)),
                      kReadableContrast)
                << s.name << ": " << label->objectName().toStdString();
        }
        for (auto* group : form.findChildren<QGroupBox*>()) {
            const QPalette p = group->palette();
            // A group title is judged by the window text colour on the window colour, the same
            // pair used for labels.
            EXPECT_GE(contrastRatio(p.color(QPalette::Active, QPalette::WindowText),
                                    p.color(QPalette::Active, QPalette::Window)),
                      kReadableContrast)
                << s.name << ": " << group->title().toStdString();
        }
    }
    // Restores the palette saved at the start.
    QApplication::setPalette(before);
}

}  // namespace
}  // namespace nira::ui

namespace nira::ui {
namespace {

// What a screen reader finds: the windows as frames, the lists named by their labels, the
// picture buttons as named buttons it can reach, nothing hidden listed.
TEST_F(MainFormTest, AssistiveToolsFindEachControlByNameAndRole) {
    // The main form and the help window must each present the Window role.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form.get());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->role(), QAccessible::Window);
    QAccessibleInterface* about = QAccessible::queryAccessibleInterface(help.get());
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->role(), QAccessible::Window);
    // Each list is labelled by its caption (on Linux a relation, as Orca reads it).
    for (const auto& [list, caption] : {std::pair{"cbPort", "Port:"}, {"cbBaudRate", "Rate:"}}) {
        // Each list must carry exactly one Label relation, and the related control's name must be
        // its caption. An accessible name must also be set on the list itself.
        const auto labels =
            QAccessible::queryAccessibleInterface(control(list))->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1) << list;
        EXPECT_EQ(labels.front().first->text(QAccessible::Name), caption) << list;
        EXPECT_FALSE(control(list)->accessibleName().isEmpty()) << list;
    }
    // (No meta-object of their own: told apart by their type.)
    for (auto* widget : form->findChildren<QWidget*>()) {
        // The cast is needed because findChildren<TPNGButton*> relies on qobject_cast, which these
        // buttons cannot serve.
        auto* button = dynamic_cast<TPNGButton*>(widget);
        if (button == nullptr) {
            continue;
        }
        QAccessibleInterface* seen = QAccessible::queryAccessibleInterface(button);
        EXPECT_EQ(seen->role(), QAccessible::Button) << button->objectName().toStdString();
        EXPECT_FALSE(seen->text(QAccessible::Name).isEmpty()) << button->objectName().toStdString();
        // Tab reach is checked as the TabFocus bit within the focus policy, so StrongFocus passes
        // as well.
        EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus) << button->objectName().toStdString();
    }
    // The settings memo is never shown: no tool lists it.
    std::function<bool(QAccessibleInterface*)> lists = [&](QAccessibleInterface* node) {
        for (int i = 0; i < node->childCount(); ++i) {
            QAccessibleInterface* child = node->child(i);
            if (child == nullptr) {
                continue;
            }
            // The walk stops at the first node whose object is MemoTunes, anywhere below the
            // window.
            if (child->object() == control("MemoTunes") || lists(child)) {
                return true;
            }
        }
        return false;
    };
    EXPECT_FALSE(lists(window));
}

}  // namespace
}  // namespace nira::ui
