/*
 * Pins the text that BuildOpenAPI produces. Route metadata is filled in by hand, with two small
 * records serving as request, response and payload types, and pieces of the resulting document are
 * compared literally. The first test fixes the opening of the document byte for byte, the second
 * the shape of enumerations and of the event union, and the last how a route's success status is
 * chosen. The expected text sits in raw strings, so indentation, key order and escapes all count.
 */
#include "gateway/core/services/httprouter/openapi.h"

#include <gtest/gtest.h>

namespace tolm::gateway::core {
namespace {

using base::json::Field;

// Reached as a response, an optional member, an array element and an event payload; each place is
// expected to hold a reference. DocOf takes the schema's name from the C++ type name, so renaming
// this struct changes the expected text.
struct Item {
  std::string Name;
  static constexpr auto Fields() {
    return std::tuple{Field{.name = "Name", .key = "name", .member = &Item::Name, .rules = "required"}};
  }
};

// Its fields differ in source and rules so that each lands in another part of the operation: ID
// and Limit become parameters, Title, Parent and Items the body's properties. OwnerID, read from a
// header, is expected in neither place.
struct CreateThingRequest {
  std::string ID;
  int64_t Limit = 0;
  std::string OwnerID;
  std::string Title;
  std::optional<Item> Parent;
  std::vector<Item> Items;
  static constexpr auto Fields() {
    // Rules decide what is listed as required: Title's plain "required" counts, while Parent's
    // "required_without=Title" is conditional and leaves it out. The example "a<b" is there to
    // force an escape in the output.
    return std::tuple{
        Field{.name = "ID", .key = "id", .member = &CreateThingRequest::ID, .from = "param", .rules = "required,uuid"},
        Field{.name = "Limit", .key = "limit", .member = &CreateThingRequest::Limit, .from = "query",
              .rules = "omitempty,min=1", .example = "10"},
        Field{.name = "OwnerID", .key = "X-Owner-Id", .member = &CreateThingRequest::OwnerID, .from = "header",
              .rules = "required,uuid"},
        Field{.name = "Title", .key = "title", .member = &CreateThingRequest::Title, .rules = "required",
              .example = "a<b"},
        Field{.name = "Parent", .key = "parent", .member = &CreateThingRequest::Parent,
              .rules = "required_without=Title"},
        Field{.name = "Items", .key = "items", .member = &CreateThingRequest::Items},
    };
  }
};

TEST(OpenAPI, WritesTheDocumentInItsFixedForm) {
  ControllerMetadata create;
  // Context and path are joined under a slash, giving "/things/things/{id}". Unlike the path
  // FullPath builds for the multiplexer, the document's path carries no "/api".
  create.Context = "things";
  create.Path = "/things/{id}";
  create.Method = "POST";
  create.Description = "Creates a thing";
  create.Tags = {"Thing"};
  create.Request = DocOf<CreateThingRequest>();
  create.Response = DocOf<Item>();
  create.Status = 201;
  create.OperationID = OperationIDOf("CreateThingController");
  // No request, response or status is set, so the expected operation has neither parameters nor a
  // body, and its success answer is a 204 without content.
  ControllerMetadata remove;
  remove.Path = "/gone";
  remove.Method = "DELETE";
  remove.Description = "Removes";
  remove.Tags = {"Thing"};
  remove.OperationID = "Remove";

  // The codes keep the order they are given in, which is not the alphabet's.
  APIDocParts parts{.records = {},
                    .enums = {{.name = "ErrorCode",
                               .values = {"NOT_FOUND", "BAD_REQUEST"},
                               .varnames = {"CodeNotFound", "CodeBadRequest"}}},
                    .server_events = {}};
  // The routes go in as POST then DELETE, yet "/gone" is expected first, because paths are sorted
  // by key and not by registration.
  const std::string doc = BuildOpenAPI({create, remove}, parts);
  const std::string head = R"({
  "openapi": "3.0.3",
  "info": {
    "description": "Written by the gateway from its routes and record tables.",
    "title": "Gateway API",
    "version": "1.0.0"
  },
  "paths": {
    "/gone": {
      "delete": {
        "operationId": "Remove",
        "responses": {
          "204": {
            "description": "No Content"
          },
          "default": {
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/ErrorResponse"
                }
              }
            },
            "description": "Error"
          }
        },
        "summary": "Removes",
        "tags": [
          "Thing"
        ]
      }
    },
    "/things/things/{id}": {
      "post": {
        "operationId": "CreateThing",
        "parameters": [
          {
            "in": "path",
            "name": "id",
            "required": true,
            "schema": {
              "type": "string"
            }
          },
          {
            "in": "query",
            "name": "limit",
            "required": false,
            "schema": {
              "example": "10",
              "type": "integer"
            }
          }
        ],
        "requestBody": {
          "content": {
            "application/json": {
              "schema": {
                "properties": {
                  "items": {
                    "items": {
                      "$ref": "#/components/schemas/Item"
                    },
                    "type": "array"
                  },
                  "parent": {
                    "allOf": [
                      {
                        "$ref": "#/components/schemas/Item"
                      }
                    ],
                    "nullable": true
                  },
                  "title": {
                    "example": "a\u003cb",
                    "type": "string"
                  }
                },
                "required": [
                  "title"
                ],
                "type": "object"
              }
            }
          },
          "required": true
        },
        "responses": {
          "201": {
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/Item"
                }
              }
            },
            "description": "Created"
          },)";
  // Only the prefix is compared; it stops after the 201 response, so what follows in the operation
  // can change without touching this text.
  EXPECT_EQ(doc.substr(0, head.size()), head);
  // The root object closes at the left margin and is followed by exactly one line feed.
  EXPECT_TRUE(doc.ends_with("\n}\n"));
  // Matching the opening of "schemas" together with "ErrorCode" shows that this is the first
  // schema, ahead of "ErrorResponse" and "Item" in sorted order.
  EXPECT_NE(doc.find(R"(    "schemas": {
      "ErrorCode": {
        "enum": [)"),
            std::string::npos);
  // Sorting applies to object keys, not to arrays: NOT_FOUND stays before BAD_REQUEST, and the
  // constants' names keep the same positions so that each still pairs with its value.
  EXPECT_NE(doc.find(R"(      "ErrorCode": {
        "enum": [
          "NOT_FOUND",
          "BAD_REQUEST"
        ],
        "type": "string",
        "x-enum-varnames": [
          "CodeNotFound",
          "CodeBadRequest"
        ]
      },)"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"(      "Item": {
        "properties": {
          "name": {
            "type": "string"
          }
        },
        "required": [
          "name"
        ],
        "type": "object"
      })"),
            std::string::npos);
}

// Covers the schemas that come from APIDocParts, and a route whose response names one of them
// instead of its own record.
TEST(OpenAPI, WritesEnumerationsAndTheEventUnion) {
  ControllerMetadata stream;
  stream.Path = "/events";
  stream.Method = "GET";
  stream.Description = "Streams";
  stream.Response = DocOf<Item>();
  stream.Status = 200;
  stream.OperationID = "Stream";
  // The schema name replaces the reference that the Item response would give, and the media type
  // replaces "application/json" as the key under "content".
  stream.ResponseSchema = "ServerEvent";
  stream.ResponseMediaType = "text/event-stream";
  // Colour has a constant's name for each value and Lone has none, which covers both forms of
  // EnumDoc. The single event is enough to have both the union and its enumeration of names
  // written.
  APIDocParts parts{
      .records = {},
      .enums = {{.name = "Colour", .values = {"RED", "blue"}, .varnames = {"ColourRed", "ColourBlue"}},
                {.name = "Lone", .values = {"only"}, .varnames = {}}},
      .server_events = {{.schema = "ThingMadeEvent", .name = "thing.made", .varname = "ThingMade",
                         .payload = DocOf<Item>()}},
  };
  const std::string doc = BuildOpenAPI({stream}, parts);
  EXPECT_NE(doc.find(R"(              "text/event-stream": {
                "schema": {
                  "$ref": "#/components/schemas/ServerEvent"
                })"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"(      "Colour": {
        "enum": [
          "RED",
          "blue"
        ],
        "type": "string",
        "x-enum-varnames": [
          "ColourRed",
          "ColourBlue"
        ]
      },)"),
            std::string::npos);
  // With no constants' names the "x-enum-varnames" key is left out altogether, not written as an
  // empty array.
  EXPECT_NE(doc.find(R"(      "Lone": {
        "enum": [
          "only"
        ],
        "type": "string"
      },)"),
            std::string::npos);
  // One string spans three schemas, so it also checks that they are neighbours in sorted order.
  // The mapping leads from the event name "thing.made" to its envelope schema, whose own "name"
  // admits just that value. Properties are sorted, but "required" keeps the envelope's order: id,
  // ownerId, time, name, payload.
  EXPECT_NE(doc.find(R"(      "ServerEvent": {
        "discriminator": {
          "mapping": {
            "thing.made": "#/components/schemas/ThingMadeEvent"
          },
          "propertyName": "name"
        },
        "oneOf": [
          {
            "$ref": "#/components/schemas/ThingMadeEvent"
          }
        ]
      },
      "ServerEventName": {
        "enum": [
          "thing.made"
        ],
        "type": "string",
        "x-enum-varnames": [
          "ThingMade"
        ]
      },
      "ThingMadeEvent": {
        "properties": {
          "id": {
            "format": "uuid",
            "type": "string"
          },
          "name": {
            "enum": [
              "thing.made"
            ],
            "type": "string"
          },
          "ownerId": {
            "type": "string"
          },
          "payload": {
            "$ref": "#/components/schemas/Item"
          },
          "time": {
            "format": "date-time",
            "type": "string"
          }
        },
        "required": [
          "id",
          "ownerId",
          "time",
          "name",
          "payload"
        ],
        "type": "object"
      })"),
            std::string::npos)
      << doc;
  // The route's own response record is listed all the same.
  EXPECT_NE(doc.find(R"(      "Item": {)"), std::string::npos);
}

// The same object is filled in step by step: with nothing set the status is 204, a response record
// raises it to 200, and an explicit status, here 201, wins over both.
TEST(OpenAPI, ResolvedStatus) {
  ControllerMetadata m;
  EXPECT_EQ(m.ResolvedStatus(), 204);
  m.Response = DocOf<Item>();
  EXPECT_EQ(m.ResolvedStatus(), 200);
  m.Status = 201;
  EXPECT_EQ(m.ResolvedStatus(), 201);
}

}  // namespace
}  // namespace tolm::gateway::core
