#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace ql::lm {

// The structure a guided generation must fill: a named object type with a description and its
// properties in order. Plain value; build it once and share it.
struct GenerationSchema
{
    enum class PropertyType
    {
        string,
        stringList,
        objectList
    };

    struct Property
    {
        QString name;
        QString description;
        PropertyType type = PropertyType::string;
        // The element structure of an objectList property.
        std::shared_ptr<const GenerationSchema> element;
        // A string property that must not be empty ("minLength": 1).
        bool nonEmpty = false;
    };

    QString typeName;
    QString description;
    QList<Property> properties;

    // The JSON Schema of the structure, compact, with keys in a fixed order and properties in
    // their declared order (engines generate properties in the order the schema lists them).
    // Every property is required and no other property is allowed.
    QByteArray jsonSchema() const;
};

// A JSON string literal: quotes, with \" \\ \b \f \n \r \t and \u00XX escapes; the rest as UTF-8.
QByteArray jsonQuoted(const QString& text);

} // namespace ql::lm
