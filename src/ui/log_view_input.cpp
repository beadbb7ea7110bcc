/*
 * Handles the log view's keys, mouse, wheel, input method, context menu, focus and timers, and
 * turns each into caret moves or edits through the view's own methods. Key presses are first
 * matched against a table of standard move keys, each giving a target position for moveCursor; the
 * remaining keys go to undo, clipboard, delete or typing. A left press starts a drag that
 * mouseMoveEvent follows while the pointer is inside the viewport; outside it, a 50 ms timer
 * scrolls instead. A double click selects a word and arms a timer, so a press soon after and
 * nearby selects the whole line. One timerEvent serves the blink, drag-scroll and triple-click
 * timers.
 */
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "ui/log_codec.hpp"
#include "ui/log_view.hpp"
#include "ui/log_view_parts.hpp"

// The view's keys, mouse, wheel, input method, menu, focus and timers.

namespace nira::ui {

using namespace log_view_parts;

// Ctrl+Up and Ctrl+Down are handled first, then the move table, then the edit keys; a key matching
// none is ignored so it reaches the window.
void LogView::keyPressEvent(QKeyEvent* event) {
    const LogPosition end = lines_.end();
    const auto line = [this](std::size_t i) { return lines_.line(i); };
    const auto next = [&](LogPosition p) {
        if (p.column < line(p.line).size()) {
            return LogPosition{p.line, p.column + 1};
        }
        return p.line + 1 < lines_.lineCount() ? LogPosition{p.line + 1, 0} : p;
    };
    const auto previous = [&](LogPosition p) {
        if (p.column > 0) {
            return LogPosition{p.line, p.column - 1};
        }
        return p.line > 0 ? LogPosition{p.line - 1, line(p.line - 1).size()} : p;
    };
    // Word moves stop where an edit box stops: Right at the next word's start or a line's end,
    // Left at the previous word's start or a line's start (an empty line is both).
    const auto wordStartsAt = [&](LogPosition p) {
        const std::string_view text = line(p.line);
        return p.column < text.size() && isWordChar(text[p.column]) &&
               (p.column == 0 || !isWordChar(text[p.column - 1]));
    };
    // Always takes at least one step. For example, on "ab  cd" from column 0 it passes 1, 2 and 3,
    // since none starts a word, and stops at 4 on "c".
    const auto nextWord = [&](LogPosition p) {
        p = next(p);
        while (p != end && !wordStartsAt(p) && p.column != line(p.line).size()) {
            p = next(p);
        }
        return p;
    };
    // Stops at a word's start, at column 0 (which may be the previous line's end after one step
    // back), or at {0, 0}.
    const auto previousWord = [&](LogPosition p) {
        p = previous(p);
        while (p != LogPosition{} && !wordStartsAt(p) && p.column != 0) {
            p = previous(p);
        }
        return p;
    };
    // A page is one row fewer than the rows that fit, so one row stays in view, and at least 1
    // when only one row fits.
    const long page = std::max(1, fullRows() - 1);
    // Each entry pairs a plain move key with its Shift form; keepsX marks the vertical moves that
    // keep the caret's x across rows of different lengths.
    const struct {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        std::function<LogPosition()> to;
        bool keepsX;
    } moves[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, [&] { return next(cursor_); },
         false},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar,
         [&] { return previous(cursor_); }, false},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord,
         [&] { return nextWord(cursor_); }, false},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord,
         [&] { return previousWord(cursor_); }, false},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine,
         [&] { return rowMove(cursor_, 1); }, true},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine,
         [&] { return rowMove(cursor_, -1); }, true},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage,
         [&] { return rowMove(cursor_, page); }, true},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage,
         [&] { return rowMove(cursor_, -page); }, true},
        // Home and End keep to the row the caret is on, as in any edit box that wraps.
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine,
         [&] {
             // The row's first column comes from the line's wrap starts, indexed by the row the
             // caret is on.
             const Rows starts = rowStarts(cursor_.line);
             return LogPosition{cursor_.line, (*starts)[rowPlaceOf(cursor_).row]};
         },
         false},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine,
         [&] {
             const Rows rows = rowStarts(cursor_.line);
             const std::vector<std::size_t>& starts = *rows;
             const std::size_t row = rowPlaceOf(cursor_).row;
             // A wrapped row ends before its last character (the blank it broke at), so the
             // caret stays on it.
             return LogPosition{cursor_.line, row + 1 < starts.size() ? starts[row + 1] - 1
                                                                      : line(cursor_.line).size()};
         },
         false},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument,
         [&] { return LogPosition{}; }, false},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, [&] { return end; },
         false},
    };
    // Ctrl+Up and Ctrl+Down scroll a row and leave the caret, as Qt's text boxes do.
    if ((event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
        // Handled before the move table, so these keys never move the caret.
        scrollRows(event->key() == Qt::Key_Up ? -1 : 1);
        event->accept();
        return;
    }
    for (const auto& move : moves) {
        const bool select = event->matches(move.select);
        if (select || event->matches(move.move)) {
            // The first vertical move of a run records the caret's x; later Up and Down moves
            // reuse it, so passing a short row does not lose the column.
            if (move.keepsX && preferredX_ < 0) {
                preferredX_ = xInRow(cursor_);
            }
            // The x is saved before the move and written back after moveCursor, so vertical runs
            // keep it; every other move clears it to -1.
            const double keptX = preferredX_;
            LogPosition to = move.to();
            // Left and Right on a selection end it at its start or its end.
            if (!select && hasSelection() && move.move == QKeySequence::MoveToNextChar) {
                // Positions compare with <, so this takes the later end of the selection and the
                // next branch the earlier one.
                to = anchor_ < cursor_ ? cursor_ : anchor_;
            } else if (!select && hasSelection() && move.move == QKeySequence::MoveToPreviousChar) {
                to = anchor_ < cursor_ ? anchor_ : cursor_;
            }
            // The view scrolls by the same number of rows the caret moves, so both go down or up a
            // page together.
            if (move.move == QKeySequence::MoveToNextPage) {
                scrollRows(page);
            } else if (move.move == QKeySequence::MoveToPreviousPage) {
                scrollRows(-page);
            }
            moveCursor(to, select);
            preferredX_ = move.keepsX ? keptX : -1;
            return;
        }
    }
    // There is one undo step, and undo() stores the current state as the new step, so Redo right
    // after an undo undoes again and brings the edit back; any edit clears lastWasUndo_.
    if (event->matches(QKeySequence::Undo) ||
        (event->key() == Qt::Key_Backspace && event->modifiers() == Qt::AltModifier) ||
        (event->matches(QKeySequence::Redo) && lastWasUndo_)) {
        undo();
    } else if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
    } else if (event->matches(QKeySequence::Copy)) {
        copy();
    } else if (event->matches(QKeySequence::Cut)) {
        cut();
    } else if (event->matches(QKeySequence::Paste)) {
        paste();
    } else if (event->matches(QKeySequence::DeleteStartOfWord)) {
        // With no selection, the anchor is set to the previous word stop, so replaceSelection
        // deletes from there up to the caret.
        if (!hasSelection()) {
            anchor_ = previousWord(cursor_);
        }
        replaceSelection({""});
    } else if (event->matches(QKeySequence::DeleteEndOfWord)) {
        if (!hasSelection()) {
            anchor_ = nextWord(cursor_);
        }
        replaceSelection({""});
    } else if (event->key() == Qt::Key_Backspace && !(event->modifiers() & Qt::ControlModifier)) {
        deleteBackOrForward(false);
    } else if (event->matches(QKeySequence::Delete)) {
        deleteBackOrForward(true);
    } else if (isTyping(event)) {
        insertTyped(event->text());
    } else {
        // Enter, Esc and the rest go on to the window.
        event->ignore();
        return;
    }
    event->accept();
}

// Committed text is inserted as typing, so it joins the same undo run as keys typed around it.
void LogView::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty()) {
        insertTyped(event->commitString());
    }
    // What is being composed is shown at the caret until it is committed.
    if (event->preeditString() != preedit_) {
        preedit_ = event->preeditString();
        viewport()->update();
    }
    event->accept();
}

// The input method sees only the caret's line: positions are columns in that line, and an anchor
// on another line is reported at the caret's column.
QVariant LogView::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
        case Qt::ImEnabled:
            return true;
        case Qt::ImCursorRectangle: {
            long row = 0;
            double x = 0;
            // In the widget's coordinates: the viewport sits inside the frame.
            if (locate(cursor_, row, x)) {
                // A 1-pixel-wide rect one line tall at the caret's row and x, shifted from
                // viewport to widget coordinates.
                return QRect(static_cast<int>(x), kMargin + static_cast<int>(row) * lineSpacing_, 1,
                             lineSpacing_)
                    .translated(viewport()->geometry().topLeft());
            }
            // An empty rect when the caret is not on screen.
            return QRect();
        }
        case Qt::ImCursorPosition:
            return static_cast<int>(cursor_.column);
        case Qt::ImAnchorPosition:
            return static_cast<int>(anchor_.line == cursor_.line ? anchor_.column : cursor_.column);
        case Qt::ImSurroundingText:
            return decodeLine(lines_.line(cursor_.line));
        case Qt::ImCurrentSelection:
            return selectedText();
        default:
            return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void LogView::mousePressEvent(QMouseEvent* event) {
    typingRun_ = false;
    const QPoint point = event->position().toPoint();
    // Middle click acts only where the platform has a selection clipboard; elsewhere it does
    // nothing.
    if (event->button() == Qt::MiddleButton) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->supportsSelection()) {
            // The click places the caret (ending a selection, which must not stay painted) and
            // pastes the X selection there, an edit of its own.
            cursor_ = anchor_ = positionAt(point);
            viewport()->update();
            restartBlink();
            caretMoved();
            const QString text = clipboard->text(QClipboard::Selection);
            if (!text.isEmpty()) {
                replaceSelection(linesOf(text));
            }
        }
        return;
    }
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const LogPosition at = positionAt(point);
    // Only a press within the double-click interval after a double click, and closer than the drag
    // distance to it, selects the line.
    if (tripleClick_.isActive() &&
        (point - tripleClickPoint_).manhattanLength() < QApplication::startDragDistance()) {
        tripleClick_.stop();
        anchor_ = {at.line, 0};
        // The selection takes in the line break by ending at the next line's start; on the last
        // line it ends at the line's end instead.
        cursor_ = at.line + 1 < lines_.lineCount()
                      ? LogPosition{at.line + 1, 0}
                      : LogPosition{at.line, lines_.line(at.line).size()};
        viewport()->update();
        restartBlink();
        caretMoved();
        copyToSelectionClipboard();
        return;
    }
    // Otherwise a drag starts; with Shift the existing anchor stays, so the selection extends to
    // the click.
    dragging_ = true;
    lastDragPoint_ = point;
    moveCursor(at, (event->modifiers() & Qt::ShiftModifier) != 0);
    // A click drops the x kept by Up and Down.
    preferredX_ = -1;
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    lastDragPoint_ = event->position().toPoint();
    const QRect view = viewport()->rect();
    // Above or below the viewport, the timer keeps scrolling even while the pointer is held still,
    // since no move events arrive then.
    if (lastDragPoint_.y() < 0 || lastDragPoint_.y() >= view.height()) {
        if (!dragScroll_.isActive()) {
            dragScroll_.start(50, this);
        }
        return;
    }
    dragScroll_.stop();
    cursor_ = positionAt(lastDragPoint_);
    viewport()->update();
}

// Ending a drag offers its selection to the X selection once, not on every move.
void LogView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragging_) {
        dragging_ = false;
        dragScroll_.stop();
        copyToSelectionClipboard();
    }
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const QPoint point = event->position().toPoint();
    const LogPosition at = positionAt(point);
    anchor_ = wordStart(at);
    cursor_ = wordEnd(at);
    // If the caret is on a blank or a sign, which is no word, the one character under it is
    // selected, unless it is at the line's end.
    if (anchor_ == cursor_ && cursor_.column < lines_.line(at.line).size()) {
        ++cursor_.column;  // a blank or a sign alone
    }
    dragging_ = false;
    tripleClickPoint_ = point;
    // The timer is stopped on its first tick, so it marks only the window in which a third click
    // counts.
    tripleClick_.start(QApplication::doubleClickInterval(), this);
    copyToSelectionClipboard();
    viewport()->update();
    restartBlink();
    caretMoved();
}

void LogView::autoScroll() {
    // One row per tick toward the pointer; its y is clamped into the viewport, e.g. y = -30
    // becomes 0, so the caret lands on the top row.
    scrollRows(lastDragPoint_.y() < 0 ? -1 : 1);
    const QPoint inside(lastDragPoint_.x(),
                        std::clamp(lastDragPoint_.y(), 0, viewport()->height() - 1));
    cursor_ = positionAt(inside);
    viewport()->update();
}

void LogView::wheelEvent(QWheelEvent* event) {
    // The system's rows a notch (120 units); a touchpad's small steps add up to rows.
    constexpr int kNotch = 120;
    // With 3 lines per notch, a 120-unit notch gives 360, hence 3 rows; a touchpad step of 30
    // gives 90 and no rows, and the next gives 180, one row with 60 kept.
    wheelAngle_ += event->angleDelta().y() * std::max(1, QApplication::wheelScrollLines());
    const int rows = wheelAngle_ / kNotch;
    wheelAngle_ -= rows * kNotch;
    if (rows != 0) {
        // A positive angle (wheel away from the user) scrolls up, hence the sign.
        scrollRows(-rows);
    }
    event->accept();
}

// The menu exists only while exec runs, so each action's enabled state is computed when it opens;
// Delete has no shortcut to show.
void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    const bool selected = hasSelection();
    const auto add = [&](const char* text, QKeySequence::StandardKey key, bool enabled,
                         auto action) {
        QAction* made = menu.addAction(text);
        made->setShortcut(key);
        made->setEnabled(enabled);
        connect(made, &QAction::triggered, this, action);
    };
    add("&Undo", QKeySequence::Undo, canUndo(), [this] { undo(); });
    menu.addSeparator();
    add("Cu&t", QKeySequence::Cut, selected, [this] { cut(); });
    add("&Copy", QKeySequence::Copy, selected, [this] { copy(); });
    add("&Paste", QKeySequence::Paste, !QGuiApplication::clipboard()->text().isEmpty(),
        [this] { paste(); });
    add("Delete", QKeySequence::UnknownKey, selected, [this] { replaceSelection({""}); });
    menu.addSeparator();
    add("Select &All", QKeySequence::SelectAll, !lines_.empty(), [this] { selectAll(); });
    menu.exec(event->globalPos());
}

void LogView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    restartBlink();
}

// Losing focus stops the blink and hides the caret; focusInEvent restarts it lit.
void LogView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    blink_.stop();
    caretShown_ = false;
    viewport()->update();
}

void LogView::timerEvent(QTimerEvent* event) {
    if (event->timerId() == blink_.timerId()) {
        caretShown_ = !caretShown_;
        // blinksLeft_ counts half-periods, e.g. 10000 ms of blinking with a 1000 ms flash gives 20
        // ticks of 500 ms; the timer stops only on a lit tick, so the caret stays shown.
        if (--blinksLeft_ <= 0 && caretShown_) {
            blink_.stop();
        }
        long row = 0;
        double x = 0;
        if (locate(cursor_, row, x)) {
            // Only a 3-pixel strip around the caret's x, one row tall, is repainted.
            viewport()->update(QRect(static_cast<int>(x) - 1,
                                     kMargin + static_cast<int>(row) * lineSpacing_, 3,
                                     lineSpacing_));
        }
    } else if (event->timerId() == dragScroll_.timerId()) {
        autoScroll();
    } else if (event->timerId() == tripleClick_.timerId()) {
        tripleClick_.stop();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

}  // namespace nira::ui
