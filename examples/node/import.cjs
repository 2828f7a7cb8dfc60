// CommonJS where require() of ES modules is off (such as under
// --no-experimental-require-module): import() works on every Node the
// package supports. node import.cjs IN.png OUT.png
const { readFileSync, writeFileSync } = require('node:fs');

(async () => {
  const { convert } = await import('ombrette');
  const { default: imagemin } = await import('ombrette/imagemin');
  const [input, output] = process.argv.slice(2);
  writeFileSync(output, await convert(readFileSync(input), { colors: 64 }));
  console.log(typeof imagemin);
})();
