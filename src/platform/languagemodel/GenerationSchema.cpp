/*
 * Writes a GenerationSchema as compact JSON Schema text. The text is joined by hand because
 * QJsonObject sorts its keys, which would lose the declared order of the properties.
 * objectSchema() and propertySchema() call each other for nested lists, and names and descriptions
 * pass through jsonQuoted().
 */
#include "GenerationSchema.h"

namespace ql::lm {

QByteArray jsonQuoted(const QString& text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
            // negative there and be escaped as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

namespace {

// Declared ahead because the two functions recurse into each other; a schema that contained itself
// would not terminate.
QByteArray objectSchema(const GenerationSchema& schema);

QByteArray propertySchema(const GenerationSchema::Property& property)
{
    using T = GenerationSchema::PropertyType;
    const QByteArray description = jsonQuoted(property.description);
    switch (property.type) {
    case T::string:
        return "{\"type\":\"string\",\"description\":" + description +
               (property.nonEmpty ? ",\"minLength\":1}" : "}");
    case T::stringList:
        return "{\"type\":\"array\",\"description\":" + description +
               ",\"items\":{\"type\":\"string\"}}";
    case T::objectList:
        // Without an element structure the items schema is {}, which accepts any value.
        return "{\"type\":\"array\",\"description\":" + description +
               ",\"items\":" + (property.element ? objectSchema(*property.element) : "{}") + '}';
    }
    return "{}";
}

QByteArray objectSchema(const GenerationSchema& schema)
{
    QByteArray properties;
    QByteArray required;
    for (const auto& property : schema.properties) {
        // Both lists grow together, so one emptiness test places the commas of both.
        if (!properties.isEmpty()) {
            properties += ',';
            required += ',';
        }
        properties += jsonQuoted(property.name) + ':' + propertySchema(property);
        required += jsonQuoted(property.name);
    }
    return "{\"type\":\"object\",\"title\":" + jsonQuoted(schema.typeName) +
           ",\"description\":" + jsonQuoted(schema.description) + ",\"properties\":{" + properties +
           "},\"required\":[" + required + "],\"additionalProperties\":false}";
}

} // namespace

QByteArray GenerationSchema::jsonSchema() const
{
    return objectSchema(*this);
}

} // namespace ql::lm
