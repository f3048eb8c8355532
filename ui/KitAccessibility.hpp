#pragma once
// How the kit's painted components read to assistive technology: a palette row is one button
// (selected while it is the selection) named by all its texts, a section header is a heading, the
// key caps row is one text, and icon tiles and the brand icon are hidden. Installed once by
// Theme::install (and safe to install again).

namespace lark::ui {

void installKitAccessibility();

}  // namespace lark::ui
