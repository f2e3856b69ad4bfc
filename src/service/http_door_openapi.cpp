// The OpenAPI 3.1 description of the HTTPS door, served at /v1/openapi.json.
#include "service/http_door.h"

namespace zuzudid::service {

// Built once, on the first call, as a function-local static whose initialization the language
// makes thread-safe. The returned reference stays valid for the life of the program. The document
// lists the five paths the handler routes to, the problem schema that problemAnswer writes, and
// the certificate fields that certificateJson fills. The empty security entry makes a key
// optional, matching doors that run without a key file. The openapi.json path overrides this with
// only the empty entry, since admit answers it without any key.
const std::string& httpDoorOpenApi() {
  static const std::string document = R"json({
  "openapi": "3.1.0",
  "info": {
    "title": "ZuzuDID signing service",
    "version": "1.0.0",
    "description": "Signs PDF documents with the certificates installed on the server (store A1, PFX files, A3 tokens), lists them and checks token PINs. Failures are RFC 9457 problem documents whose detail is the message the DataSnap door gives."
  },
  "servers": [{"url": "/"}],
  "security": [{}, {"bearerKey": []}, {"headerKey": []}],
  "paths": {
    "/v1/signatures": {
      "post": {
        "operationId": "sign",
        "summary": "Sign a PDF once per certificate line",
        "requestBody": {
          "required": true,
          "content": {
            "multipart/form-data": {
              "schema": {
                "type": "object",
                "required": ["document", "request"],
                "properties": {
                  "document": {"type": "string", "contentMediaType": "application/pdf"},
                  "request": {"$ref": "#/components/schemas/SignRequest"}
                }
              },
              "encoding": {
                "document": {"contentType": "application/pdf"},
                "request": {"contentType": "application/json"}
              }
            }
          }
        },
        "responses": {
          "200": {"description": "The signed document", "content": {"application/pdf": {"schema": {"type": "string", "contentMediaType": "application/pdf"}}}},
          "400": {"$ref": "#/components/responses/Problem"},
          "401": {"$ref": "#/components/responses/Problem"},
          "403": {"$ref": "#/components/responses/Problem"},
          "413": {"$ref": "#/components/responses/Problem"},
          "415": {"$ref": "#/components/responses/Problem"},
          "422": {"$ref": "#/components/responses/Problem"},
          "429": {"$ref": "#/components/responses/Problem"},
          "500": {"$ref": "#/components/responses/Problem"},
          "502": {"$ref": "#/components/responses/Problem"},
          "503": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/v1/certificates": {
      "get": {
        "operationId": "listCertificates",
        "summary": "The certificates that can sign",
        "responses": {
          "200": {"description": "The certificates", "content": {"application/json": {"schema": {"type": "object", "required": ["certificates"], "properties": {"certificates": {"type": "array", "items": {"$ref": "#/components/schemas/Certificate"}}}}}}},
          "401": {"$ref": "#/components/responses/Problem"},
          "500": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/v1/certificates/{serial}": {
      "get": {
        "operationId": "describeCertificate",
        "summary": "One certificate, by its serial (hexadecimal)",
        "parameters": [{"name": "serial", "in": "path", "required": true, "schema": {"type": "string", "pattern": "^[0-9A-Fa-f]+$"}}],
        "responses": {
          "200": {"description": "The certificate", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Certificate"}}}},
          "401": {"$ref": "#/components/responses/Problem"},
          "404": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/v1/pin-checks": {
      "post": {
        "operationId": "checkPin",
        "summary": "Give a PIN to the token of an A3 certificate",
        "requestBody": {
          "required": true,
          "content": {"application/json": {"schema": {"type": "object", "required": ["serial", "pin"], "properties": {"serial": {"type": "string"}, "pin": {"type": "string", "writeOnly": true}}}}}
        },
        "responses": {
          "200": {"description": "What the token answered", "content": {"application/json": {"schema": {"type": "object", "required": ["accepted", "message"], "properties": {"accepted": {"type": "boolean"}, "message": {"type": "string"}, "cause": {"type": "string"}}}}}},
          "400": {"$ref": "#/components/responses/Problem"},
          "401": {"$ref": "#/components/responses/Problem"},
          "403": {"$ref": "#/components/responses/Problem"}
        }
      }
    },
    "/v1/openapi.json": {
      "get": {
        "operationId": "openApi",
        "summary": "This document",
        "security": [{}],
        "responses": {"200": {"description": "The OpenAPI document", "content": {"application/json": {"schema": {"type": "object"}}}}}
      }
    }
  },
  "components": {
    "securitySchemes": {
      "bearerKey": {"type": "http", "scheme": "bearer", "description": "An API key of HTTP_API_KEYS_FILE, when the server has one"},
      "headerKey": {"type": "apiKey", "in": "header", "name": "X-API-Key"}
    },
    "responses": {
      "Problem": {"description": "The call failed", "content": {"application/problem+json": {"schema": {"$ref": "#/components/schemas/Problem"}}}}
    },
    "schemas": {
      "Problem": {
        "type": "object",
        "required": ["type", "title", "status", "detail", "cause"],
        "properties": {
          "type": {"type": "string", "format": "uri"},
          "title": {"type": "string"},
          "status": {"type": "integer"},
          "detail": {"type": "string", "description": "The message the DataSnap door gives for the same failure"},
          "cause": {"type": "string", "examples": ["certificate_not_found", "wrong_password", "locked_out", "pfx_unusable", "damaged_document", "expired_certificate", "tsa_failed", "internal"]},
          "error_class": {"type": "string", "description": "The error class the DataSnap door names"}
        }
      },
      "Certificate": {
        "type": "object",
        "required": ["subject", "common_name", "tax_id", "serial", "store", "hardware", "not_after", "days_left"],
        "properties": {
          "subject": {"type": "string"},
          "common_name": {"type": "string"},
          "tax_id": {"type": "string", "description": "CNPJ digits, else CPF digits, else empty"},
          "serial": {"type": "string"},
          "store": {"type": "string", "enum": ["machine", "user", "token"]},
          "hardware": {"type": "boolean"},
          "not_after": {"type": "string", "format": "date-time"},
          "days_left": {"type": "integer"}
        }
      },
      "SignRequest": {
        "type": "object",
        "required": ["lines"],
        "properties": {
          "field_name": {"type": "string", "description": "The screen name the signature fields are named after"},
          "lines": {"type": "array", "items": {"$ref": "#/components/schemas/Line"}}
        }
      },
      "Line": {
        "oneOf": [
          {"type": "string", "description": "A DataSnap certificate line: page;left;top;right;bottom;store;kind;subject or PFX path;encoded password"},
          {"$ref": "#/components/schemas/StoreLine"},
          {"$ref": "#/components/schemas/PfxLine"},
          {"$ref": "#/components/schemas/TokenLine"}
        ]
      },
      "Rectangle": {
        "type": "object",
        "required": ["left", "top", "right", "bottom"],
        "properties": {"left": {"type": "integer"}, "top": {"type": "integer"}, "right": {"type": "integer"}, "bottom": {"type": "integer"}}
      },
      "StoreLine": {
        "type": "object",
        "required": ["rectangle"],
        "properties": {
          "page": {"type": "integer", "minimum": 0, "default": 0},
          "rectangle": {"$ref": "#/components/schemas/Rectangle"},
          "store": {"type": "string", "enum": ["machine", "user"], "default": "machine"},
          "subject": {"type": "string"},
          "serial": {"type": "string"}
        },
        "oneOf": [{"required": ["subject"]}, {"required": ["serial"]}]
      },
      "PfxLine": {
        "type": "object",
        "required": ["rectangle", "pfx_file"],
        "properties": {
          "page": {"type": "integer", "minimum": 0, "default": 0},
          "rectangle": {"$ref": "#/components/schemas/Rectangle"},
          "pfx_file": {"type": "string"},
          "password": {"type": "string", "writeOnly": true}
        }
      },
      "TokenLine": {
        "type": "object",
        "required": ["rectangle", "token_serial", "pin"],
        "properties": {
          "page": {"type": "integer", "minimum": 0, "default": 0},
          "rectangle": {"$ref": "#/components/schemas/Rectangle"},
          "token_serial": {"type": "string"},
          "pin": {"type": "string", "writeOnly": true}
        }
      }
    }
  }
}
)json";
  // Returned by reference; handle copies it into each answer's body, so the text is never changed
  // after it is built.
  return document;
}

}  // namespace zuzudid::service
