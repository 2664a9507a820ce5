/*
 * Sets up, for the whole process, what the offline store needs to unarchive item records. It first
 * maps four archived class names to their `CodedClass` cases, and only then registers the
 * transformers, so the names are mapped before any transformer is installed. Each transformer is a
 * fresh `make_shared` instance, registered under its own `transformerName()`.
 */
#include "QuroKitModel/ArchivedValueTransformers.h"

#include "QuroKitModel/DefaultValueTransformer.h"
#include "QuroKitModel/KeyedUnarchiver.h"
#include "QuroKitModel/MediaSourceInfoValueTransformer.h"
#include "QuroKitModel/MediaStreamValueTransformer.h"
#include "QuroKitModel/NameIdPairValueTransformer.h"
#include "QuroKitModel/UserItemDataDtoValueTransformer.h"

namespace quro {

void registerArchivedValueTransformers() {
    KeyedUnarchiver::setClass(CodedClass::MediaSourceInfo, "QuroKit.MediaSourceInfo");
    KeyedUnarchiver::setClass(CodedClass::MediaStream, "QuroKit.MediaStream");
    KeyedUnarchiver::setClass(CodedClass::UserItemDataDto, "QuroKit.UserItemDataDto");
    KeyedUnarchiver::setClass(CodedClass::NameIdPair, "QuroKit.NameIdPair");

    // Each registration installs a new instance under the transformer's name, replacing whatever
    // was previously registered under that name.
    ValueTransformer::setValueTransformer(std::make_shared<MediaStreamValueTransformer>(),
                                          MediaStreamValueTransformer::transformerName());
    ValueTransformer::setValueTransformer(std::make_shared<MediaSourceInfoValueTransformer>(),
                                          MediaSourceInfoValueTransformer::transformerName());
    ValueTransformer::setValueTransformer(std::make_shared<UserItemDataDtoValueTransformer>(),
                                          UserItemDataDtoValueTransformer::transformerName());
    ValueTransformer::setValueTransformer(std::make_shared<NameIdPairValueTransformer>(),
                                          NameIdPairValueTransformer::transformerName());
    ValueTransformer::setValueTransformer(std::make_shared<DefaultValueTransformer>(),
                                          DefaultValueTransformer::transformerName());
}

} // namespace quro
