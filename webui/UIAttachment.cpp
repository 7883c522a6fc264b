/*
 * Keeps the connection pointer and gives both optional hooks empty defaults.
 */
#include "webui/UIAttachment.h"

namespace velmora
{
UIAttachment::UIAttachment (UIConnection* c) : connection (c) {}
UIAttachment::~UIAttachment() = default;

void UIAttachment::init() {}
void UIAttachment::processCallback() {}

} // namespace velmora
