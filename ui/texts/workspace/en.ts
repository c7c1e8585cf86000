// The workspace texts: the welcome page's link form and the sign-in of a linked desk.
export default {
  'crm.welcome.addressHint': 'The address of your centre, for example centre.example.uz, without admin. or staff. in front.',
  'crm.welcome.accountHint': 'Sign in with the account you use at the centre.',
  'crm.welcome.linking': 'Signing in at your centre and preparing this desk…',
  'crm.signIn.centre': 'Sign in with your {name} account.',
  'crm.signIn.offlineHint': 'When the centre cannot be reached, the password of your last sign-in on this desk still works.',
} as const
