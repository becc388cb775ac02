#pragma once

#include <QString>

#include <optional>

class QDragEnterEvent;
class QDropEvent;

namespace flash_gui {

// A file dragged onto a window, taken like a picked one while `allowed` (no
// run going on): a drag that carries a local file is accepted, and its drop
// gives that file; anything else is ignored.
void accept_file_drag(QDragEnterEvent* event, bool allowed);
std::optional<QString> take_dropped_file(QDropEvent* event, bool allowed);

}  // namespace flash_gui
