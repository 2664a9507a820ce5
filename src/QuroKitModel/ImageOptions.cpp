/*
 * Turns picture options into the URL path tail and query items, and reads and writes them as JSON
 * objects. The three `put` overloads choose the text form by the optional's type, so
 * `addQueryItems` lists each query field once in a fixed order. `decode` and `encode` walk the
 * same fields with keys matching field names, so a value written by one reads back equal under the
 * defaulted comparison.
 */
#include "QuroKitModel/ImageOptions.h"

namespace quro {

namespace {

// Writes the integer in decimal, e.g. Width 300 gives "300"; an unset value leaves any existing
// entry.
void put(std::map<std::string, std::string>& query, const char* key,
         const std::optional<std::int64_t>& value) {
    if (value)
        query[key] = std::to_string(*value);
}

// Booleans are spelled "true" or "false"; a set false is still written, and only an unset value is
// skipped.
void put(std::map<std::string, std::string>& query, const char* key, const std::optional<bool>& value) {
    if (value)
        query[key] = *value ? "true" : "false";
}

void put(std::map<std::string, std::string>& query, const char* key,
         const std::optional<std::string>& value) {
    if (value)
        query[key] = *value;
}

} // namespace

std::string ImageOptions::imagePath() const {
    // E.g. Backdrop with ImageIndex 2 gives "Backdrop/2"; without an index, just "Backdrop".
    std::string path(name(ImageType));
    if (ImageIndex)
        path += "/" + std::to_string(*ImageIndex);
    return path;
}

// ImageType and ImageIndex are left out here because they belong to the path built by `imagePath`.
void ImageOptions::addQueryItems(std::map<std::string, std::string>& query) const {
    put(query, "Width", Width);
    put(query, "Height", Height);
    put(query, "MaxWidth", MaxWidth);
    put(query, "MaxHeight", MaxHeight);
    put(query, "Quality", Quality);
    put(query, "Tag", Tag);
    put(query, "CropWhitespace", CropWhitespace);
    put(query, "EnableImageEnhancers", EnableImageEnhancers);
    put(query, "AddPlayedIndicator", AddPlayedIndicator);
    put(query, "PercentPlayed", PercentPlayed);
    put(query, "UnPlayedCount", UnPlayedCount);
    put(query, "BackgroundColor", BackgroundColor);
}

ImageOptions ImageOptions::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    // The type is required and read first, since the constructor needs it; the other fields start
    // unset and are filled key by key.
    ImageOptions options(keyed.decode<quro::ImageType>("ImageType"));
    options.ImageIndex = keyed.decodeIfPresent<std::int64_t>("ImageIndex");
    options.Width = keyed.decodeIfPresent<std::int64_t>("Width");
    options.Height = keyed.decodeIfPresent<std::int64_t>("Height");
    options.MaxWidth = keyed.decodeIfPresent<std::int64_t>("MaxWidth");
    options.MaxHeight = keyed.decodeIfPresent<std::int64_t>("MaxHeight");
    options.Quality = keyed.decodeIfPresent<std::int64_t>("Quality");
    options.Tag = keyed.decodeIfPresent<std::string>("Tag");
    options.CropWhitespace = keyed.decodeIfPresent<bool>("CropWhitespace");
    options.EnableImageEnhancers = keyed.decodeIfPresent<bool>("EnableImageEnhancers");
    options.AddPlayedIndicator = keyed.decodeIfPresent<bool>("AddPlayedIndicator");
    options.PercentPlayed = keyed.decodeIfPresent<std::int64_t>("PercentPlayed");
    options.UnPlayedCount = keyed.decodeIfPresent<std::int64_t>("UnPlayedCount");
    options.BackgroundColor = keyed.decodeIfPresent<std::string>("BackgroundColor");
    return options;
}

void ImageOptions::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    // The type is always written; `encodeIfPresent` omits unset fields, so they decode back as
    // none.
    keyed.encode("ImageType", ImageType);
    keyed.encodeIfPresent("ImageIndex", ImageIndex);
    keyed.encodeIfPresent("Width", Width);
    keyed.encodeIfPresent("Height", Height);
    keyed.encodeIfPresent("MaxWidth", MaxWidth);
    keyed.encodeIfPresent("MaxHeight", MaxHeight);
    keyed.encodeIfPresent("Quality", Quality);
    keyed.encodeIfPresent("Tag", Tag);
    keyed.encodeIfPresent("CropWhitespace", CropWhitespace);
    keyed.encodeIfPresent("EnableImageEnhancers", EnableImageEnhancers);
    keyed.encodeIfPresent("AddPlayedIndicator", AddPlayedIndicator);
    keyed.encodeIfPresent("PercentPlayed", PercentPlayed);
    keyed.encodeIfPresent("UnPlayedCount", UnPlayedCount);
    keyed.encodeIfPresent("BackgroundColor", BackgroundColor);
}

} // namespace quro
