// CommonJS on Node 20.19 or later (22.12 on 22): require() loads the
// package's ES module. node require.cjs IN.png OUT.png
const { readFileSync, writeFileSync } = require('node:fs');
const { convert } = require('ombrette');
const imagemin = require('ombrette/imagemin');  // the plugin itself

(async () => {
  const [input, output] = process.argv.slice(2);
  writeFileSync(output, await convert(readFileSync(input), { colors: 64 }));
  console.log(typeof imagemin);
})();
