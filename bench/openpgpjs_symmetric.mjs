// OpenPGP.js side of bench/symmetric_ratio.py: passphrase encryption with
// AES-128 and no compression, or decryption.
//   node openpgpjs_symmetric.mjs enc|dec PASSWORD IN OUT
// OPENPGP_MODULE names the library's ES module file.
import { readFileSync, writeFileSync } from 'fs';

const openpgp = await import(process.env.OPENPGP_MODULE);
const [op, password, input, output] = process.argv.slice(2);
const data = readFileSync(input);
if (op === 'enc') {
  const config = {
    preferredSymmetricAlgorithm: openpgp.enums.symmetric.aes128,
    preferredCompressionAlgorithm: openpgp.enums.compression.uncompressed,
  };
  const message = await openpgp.createMessage({ binary: data });
  writeFileSync(output, await openpgp.encrypt({ message, passwords: [password], format: 'binary', config }));
} else {
  const message = await openpgp.readMessage({ binaryMessage: data });
  const { data: plain } = await openpgp.decrypt({ message, passwords: [password], format: 'binary' });
  writeFileSync(output, plain);
}
