// The native strings document, by language code and key (generated at build time).
declare module "virtual:native-startup" {
  const table: Record<string, Record<string, string>>;
  export default table;
}
