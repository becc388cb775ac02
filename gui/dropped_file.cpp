/*
 * Lets a window take a file dropped onto it. The enter event and the drop both look for the first
 * local file among the drag's URLs, and each accepts the proposed action only while `allowed`
 * holds.
 */
#include "dropped_file.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace flash_gui {

namespace {

// The first local file of a drag, if it carries one.
std::optional<QString> dropped_file(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) return std::nullopt;
    for (const QUrl& url : mime->urls()) {
        // URLs that are not files, or whose local path is empty, are passed over; the first one
        // that remains is taken.
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) return url.toLocalFile();
    }
    return std::nullopt;
}

}  // namespace

void accept_file_drag(QDragEnterEvent* event, bool allowed) {
    if (allowed && dropped_file(event->mimeData())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

std::optional<QString> take_dropped_file(QDropEvent* event, bool allowed) {
    const auto path = dropped_file(event->mimeData());
    if (!allowed || !path) {
        event->ignore();
        return std::nullopt;
    }
    event->acceptProposedAction();
    return path;
}

}  // namespace flash_gui
