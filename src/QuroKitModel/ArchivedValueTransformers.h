// Makes the archived records readable by the offline store.
#pragma once

namespace quro {

/// For the whole process: maps the archived class names "QuroKit.MediaSourceInfo",
/// "QuroKit.MediaStream", "QuroKit.UserItemDataDto" and "QuroKit.NameIdPair" to the current
/// classes, then registers one new instance of each record transformer under its name
/// ("MediaStream", "MediaSourceInfo", "UserItemDataDto", "NameIdPair") and of the default one for
/// lists and maps of texts ("NSSecureUnarchiveFromData", see DefaultValueTransformer.h). Calling it
/// again replaces the instances.
void registerArchivedValueTransformers();

} // namespace quro
