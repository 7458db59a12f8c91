// Public-key messages and signatures made with OpenPGP.js, for the peer
// tests (keys and certificates as binary files):
//   node openpgpjs-pubkey.mjs encrypt CERT KEY IN OUT   encrypted to CERT, signed by KEY (none for "-")
//   node openpgpjs-pubkey.mjs hidden CERT IN OUT        encrypted to CERT, recipient not named
//   node openpgpjs-pubkey.mjs sign KEY IN OUT           a signed message
//   node openpgpjs-pubkey.mjs detach KEY IN OUT         detached signature
//   node openpgpjs-pubkey.mjs clear KEY IN OUT          clear-signed text
// --armor before the operation armors what encrypt, sign and detach write.
// OPENPGP_MODULE names the library's ES module file.
import { readFileSync, writeFileSync } from 'fs';

const openpgp = await import(process.env.OPENPGP_MODULE);
let [op, ...args] = process.argv.slice(2);
let format = 'binary';
if (op === '--armor') {
  format = 'armored';
  [op, ...args] = args;
}
const readKey = async (name) => openpgp.readKey({ binaryKey: readFileSync(name) });
const readPrivate = async (name) => openpgp.readPrivateKey({ binaryKey: readFileSync(name) });

if (op === 'encrypt' || op === 'hidden') {
  const [cert, key, input, output] = op === 'encrypt' ? args : [args[0], null, args[1], args[2]];
  const message = await openpgp.createMessage({ binary: readFileSync(input) });
  const options = { message, encryptionKeys: await readKey(cert), format };
  if (op === 'hidden') {
    options.wildcard = true;
  } else if (key !== '-') {
    options.signingKeys = await readPrivate(key);
  }
  writeFileSync(output, await openpgp.encrypt(options));
} else if (op === 'sign' || op === 'detach') {
  const [key, input, output] = args;
  const message = await openpgp.createMessage({ binary: readFileSync(input) });
  writeFileSync(output, await openpgp.sign({ message, signingKeys: await readPrivate(key),
                                             detached: op === 'detach', format }));
} else if (op === 'clear') {
  const [key, input, output] = args;
  const message = await openpgp.createCleartextMessage({ text: readFileSync(input, 'utf8') });
  writeFileSync(output, await openpgp.sign({ message, signingKeys: await readPrivate(key) }));
} else {
  throw new Error('unknown operation ' + op);
}
