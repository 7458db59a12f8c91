// Passphrase encryption and decryption with OpenPGP.js, for the peer tests:
//   node openpgpjs-symmetric.mjs enc|dec|dec-unauth PASSWORD IN OUT
// OPENPGP_MODULE names the library's ES module file.
import { readFileSync, writeFileSync } from 'fs';

const openpgp = await import(process.env.OPENPGP_MODULE);
const [op, password, input, output] = process.argv.slice(2);
const data = readFileSync(input);
if (op === 'enc') {
  const message = await openpgp.createMessage({ binary: data });
  writeFileSync(output, await openpgp.encrypt({ message, passwords: [password], format: 'binary' }));
} else {
  const armored = data.subarray(0, 5).toString() === '-----';
  const message = await openpgp.readMessage(armored ? { armoredMessage: data.toString() } : { binaryMessage: data });
  const config = op === 'dec-unauth' ? { allowUnauthenticatedMessages: true } : {};
  const { data: plain } = await openpgp.decrypt({ message, passwords: [password], format: 'binary', config });
  writeFileSync(output, plain);
}
