#pragma once

#include <gtk/gtk.h>

#include "platform/ui.h"

namespace plovex {

class ResponderChain;

// Renders the menu model as a GtkMenuBar. Every item's action goes through the chain; an
// item is sensitive only while some responder answers its action, checked each time its
// menu opens. Key equivalents become accelerators in accelGroup, checked again when they
// fire: a lower-case key is Ctrl+key, an upper-case one Ctrl+Shift+key.
GtkWidget* buildMenuBar(const Menu& menu, GtkAccelGroup* accelGroup, const ResponderChain& chain);

// The accelerator of a key equivalent; false when it has none.
bool acceleratorFor(const std::string& keyEquivalent, guint* key, GdkModifierType* modifiers);

}  // namespace plovex
