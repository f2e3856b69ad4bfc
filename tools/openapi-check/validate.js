// Validates an OpenAPI document against the OpenAPI schema and resolves its references.
// Usage: node validate.js FILE; exit status 0 when valid, with the validator's message otherwise.
const SwaggerParser = require("@apidevtools/swagger-parser");

SwaggerParser.validate(process.argv[2])
  .then((api) => {
    console.log(`valid: ${api.info.title} ${api.info.version} (OpenAPI ${api.openapi})`);
  })
  .catch((error) => {
    console.error(error.message);
    process.exit(1);
  });
